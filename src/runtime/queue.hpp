#pragma once
// Unbounded multi-producer, single-consumer FIFO queue.
//
// Senders are cheap copyable handles; the receiver is unique. A send never waits. When
// the receiver is gone (dropped or `close()`d), `send` refuses and drops the value, so
// producers learn that nobody listens. When every sender is gone, the receiver still
// gets what was queued and then sees the end (`recv()` -> nullopt). Either end may be
// used from any thread, including threads that are not part of the runtime.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/select.hpp"

namespace velmor::rt {

namespace detail {
template <class T>
struct QueueShared {
  std::mutex m;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_open = true;
  WakerList wakers;
};
}  // namespace detail

template <class T>
class QueueReceiver;

template <class T>
class QueueSender {
 public:
  QueueSender() = default;  // empty: every send fails
  ~QueueSender() { release(); }
  QueueSender(const QueueSender& o) : s_(o.s_) { acquire(); }
  QueueSender& operator=(const QueueSender& o) {
    if (this != &o) {
      release();
      s_ = o.s_;
      acquire();
    }
    return *this;
  }
  QueueSender(QueueSender&& o) noexcept : s_(std::move(o.s_)) {}
  QueueSender& operator=(QueueSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }

  // Appends `value` and wakes the receiver. False when the receiver is gone or closed;
  // `value` is then dropped.
  bool send(T value) const {
    if (!s_) return false;
    std::vector<std::shared_ptr<Waker>> wake;
    {
      std::lock_guard lock(s_->m);
      if (!s_->receiver_open) return false;
      s_->items.push_back(std::move(value));
      wake = s_->wakers.take();
    }
    WakerList::wake_all(std::move(wake));
    return true;
  }

  // True when a send would fail.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return !s_->receiver_open;
  }

  // Drops this handle now (as the destructor would).
  void reset() { release(); }

 private:
  friend class QueueReceiver<T>;
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();
  explicit QueueSender(std::shared_ptr<detail::QueueShared<T>> s) : s_(std::move(s)) { acquire(); }

  void acquire() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    ++s_->senders;
  }
  void release() {
    if (!s_) return;
    std::vector<std::shared_ptr<Waker>> wake;
    {
      std::lock_guard lock(s_->m);
      if (--s_->senders == 0) wake = s_->wakers.take();
    }
    WakerList::wake_all(std::move(wake));
    s_.reset();
  }

  std::shared_ptr<detail::QueueShared<T>> s_;
};

template <class T>
class QueueReceiver final : public Source {
 public:
  QueueReceiver() = default;  // empty: closed and empty
  ~QueueReceiver() { release(); }
  QueueReceiver(QueueReceiver&& o) noexcept : s_(std::move(o.s_)) {}
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;

  // The next item; nullopt once the queue is empty and no sender is left.
  Task<std::optional<T>> recv() {
    for (;;) {
      if (auto v = try_recv()) co_return v;
      if (finished()) co_return std::nullopt;
      co_await wait_ready(*this);
    }
  }

  // The next item if one is queued. nullopt means empty; `finished()` tells whether
  // that is for good. After this receiver won a select, nullopt means finished.
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->m);
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }

  // Takes everything queued now, oldest first. Call `close()` first to be sure that
  // nothing arrives afterwards.
  std::vector<T> drain() {
    std::vector<T> out;
    if (!s_) return out;
    std::lock_guard lock(s_->m);
    out.reserve(s_->items.size());
    for (auto& v : s_->items) out.push_back(std::move(v));
    s_->items.clear();
    return out;
  }

  // Refuses further sends; what is queued stays for try_recv / recv / drain.
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    s_->receiver_open = false;
  }

  // Empty, and no more items can come (no sender left, or closed).
  bool finished() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return s_->items.empty() && (s_->senders == 0 || !s_->receiver_open);
  }

  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->m);
    return s_->items.size();
  }

  // Ready when an item is queued or the queue is finished.
  bool ready() override {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return !s_->items.empty() || s_->senders == 0 || !s_->receiver_open;
  }
  void watch(const std::shared_ptr<Waker>& waker) override {
    if (!s_) {
      waker->wake();
      return;
    }
    std::lock_guard lock(s_->m);
    s_->wakers.add(waker);
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();
  explicit QueueReceiver(std::shared_ptr<detail::QueueShared<T>> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    std::vector<std::shared_ptr<Waker>> wakers;
    {
      std::lock_guard lock(s_->m);
      s_->receiver_open = false;
      dropped.swap(s_->items);
      wakers = s_->wakers.take();
    }
    s_.reset();
  }

  std::shared_ptr<detail::QueueShared<T>> s_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto s = std::make_shared<detail::QueueShared<T>>();
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace velmor::rt
