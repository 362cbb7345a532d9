/*
 * Both emit calls go through push(), which appends under the mutex and then wakes every waiter.
 * Readers copy the list under the same mutex, and waiters recheck their predicate on each wake-up.
 */
#pragma once
// An EventSink that records every event, for tests.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/event_sink.hpp"

namespace velmor::testing {

struct RecordedEvent {
  std::string label;  // empty: to every view
  std::string name;
  std::string payload;  // compact JSON text
};

class RecordingEventSink : public EventSink {
 public:
  void emit_all(std::string_view event, std::string payload_json) override {
    push({"", std::string(event), std::move(payload_json)});
  }
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) override {
    push({std::string(label), std::string(event), std::move(payload_json)});
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Copies of the events with exactly this name, in the order they were emitted.
  std::vector<RecordedEvent> named(std::string_view name) const {
    std::lock_guard lk(mu_);
    std::vector<RecordedEvent> out;
    for (auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }
  // Waits until `pred` holds for the recorded events, or the time runs out.
  bool wait_until(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    // pred runs with the mutex held, so it must not call back into this sink. It is checked at
    // once, so events recorded earlier count too.
    return cv_.wait_for(lk, timeout, [&] { return pred(events_); });
  }
  bool wait_for_count(std::string_view name, size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return wait_until(
        [&](const std::vector<RecordedEvent>& ev) {
          size_t c = 0;
          // For example, n = 2 is met by the second event with this name, whatever other events
          // came between.
          for (auto& e : ev) c += e.name == name;
          return c >= n;
        },
        timeout);
  }

 private:
  void push(RecordedEvent e) {
    {
      std::lock_guard lk(mu_);
      events_.push_back(std::move(e));
    }
    // Notified after the lock is released, so woken waiters do not block on it at once.
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
};

}  // namespace velmor::testing
