/*
 * Records every broadcast event under a mutex, with a steady-clock stamp and, when a log capture
 * is given, how many lines it held at that moment, so tests can order events against log output.
 * Events sent to one label are dropped. Readers get snapshot copies, and waiters block on a
 * condition variable that is signalled after each append, until their predicate holds or the limit
 * passes.
 */
#pragma once
// An event sink for the session tests that stamps each event with its time.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "runtime/event_sink.hpp"

namespace velmor::sync {

// Every event with the time it was emitted and, given a log capture, how many log lines
// came before it.
class TimedSink : public EventSink {
 public:
  explicit TimedSink(const log::Capture* cap = nullptr) : cap_(cap) {}
  struct Event {
    std::string name;
    std::string payload;
    std::chrono::steady_clock::time_point at;
    std::size_t lines_before = 0;
  };
  void emit_all(std::string_view event, std::string payload_json) override {
    // Counted before the lock is taken; with no capture every event records 0.
    const std::size_t lines = cap_ ? cap_->lines().size() : 0;
    {
      std::lock_guard lk(mu_);
      events_.push_back({std::string(event), std::move(payload_json), std::chrono::steady_clock::now(), lines});
    }
    // Signalled after the lock is released, so a woken waiter can take mu_ straight away.
    cv_.notify_all();
  }
  void emit_to(std::string_view, std::string_view, std::string) override {}
  std::vector<Event> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<Event> named(std::string_view name) const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e.name);
    return out;
  }
  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    // The predicate runs under mu_ against the live vector; the result is false if it still fails
    // when the limit expires.
    return cv_.wait_for(lk, limit, [&] { return pred(events_); });
  }
  bool wait_for_count(std::string_view name, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return wait_until(
        [&](const std::vector<Event>& events) {
          std::size_t c = 0;
          // The bool comparison adds 0 or 1 to the count.
          for (auto& e : events) c += e.name == name;
          return c >= n;
        },
        limit);
  }

 private:
  const log::Capture* cap_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace velmor::sync
