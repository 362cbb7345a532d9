#pragma once
// Fair asynchronous mutex: one holder; waiters get it in the order they asked, and an
// unlock hands it straight to the first waiter, so a newcomer never barges in. Waiting
// suspends the task, never the thread. Usable from any worker thread.
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/select.hpp"

namespace velmor::rt {

class AsyncMutex {
 public:
  // Holds the mutex until destroyed, moved from or `unlock()`ed.
  class Guard {
   public:
    Guard() = default;
    ~Guard() { unlock(); }
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool owns_lock() const { return m_ != nullptr; }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex();
  ~AsyncMutex();  // must not be held or waited on
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the mutex in FIFO order.
  Task<Guard> lock();
  // The mutex if it is free and nobody waits for it, without waiting.
  std::optional<Guard> try_lock();
  // How many tasks wait for the mutex now (for diagnostics and tests).
  std::size_t waiting() const;

  struct Impl;

 private:
  void unlock();
  std::unique_ptr<Impl> impl_;
};

// A value that is only reached through a fair async lock.
//   AsyncLocked<std::string> url{"ws://..."};
//   { auto g = co_await url.lock(); *g = next; }
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() { lock_.unlock(); }

   private:
    friend class AsyncLocked;
    Guard(AsyncMutex::Guard g, T* v) : lock_(std::move(g)), value_(v) {}
    AsyncMutex::Guard lock_;
    T* value_;
  };

  template <class... A>
  explicit AsyncLocked(A&&... args) : value_(std::forward<A>(args)...) {}

  Task<Guard> lock() {
    AsyncMutex::Guard g = co_await mutex_.lock();
    co_return Guard(std::move(g), &value_);
  }
  std::optional<Guard> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Guard(std::move(*g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace velmor::rt
