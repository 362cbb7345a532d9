#pragma once
// Waiting on several sources at once.
//
// A source reports readiness without taking anything (`ready()`), and can be asked to
// wake a `Waker` when its state changes (`watch()`). `select` polls its sources starting
// at a random one on every turn, so that no always-ready source starves the others, and
// returns the index of the first ready one. Nothing is taken from any source: the caller
// takes the winner's item itself (`try_recv()`, `try_tick()`, ...), and every other
// source keeps what it holds for a later turn.
//
// Any type can join a select by deriving from `Source`. A reader of frames from a socket
// is best written as a task that pushes into a queue (queue.hpp); the queue receiver is
// then the source.
#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velmor::rt {

// Every asynchronous operation of the program is one of these.
template <class T>
using Task = boost::asio::awaitable<T>;

using Clock = std::chrono::steady_clock;

// A one-shot wake-up for one waiting coroutine. `wake()` may be called from any thread,
// any number of times (only the first counts), before or after `wait()`.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void wake();
  bool woken() const;

  // The waiter has stopped listening; sources drop finished wakers when they next
  // touch their list, so a source watched on every turn does not grow without bound.
  void finish();
  bool finished() const;

  // Completes once `wake()` has been called. Await it at most once.
  Task<void> wait();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The wakers that watch one source. Not thread-safe: the source guards it with its own
// lock, takes the list with `take()` on a state change and wakes them outside that lock.
class WakerList {
 public:
  void add(std::shared_ptr<Waker> waker);
  std::vector<std::shared_ptr<Waker>> take();
  static void wake_all(std::vector<std::shared_ptr<Waker>> wakers);
  std::size_t size() const { return wakers_.size(); }

 private:
  std::vector<std::shared_ptr<Waker>> wakers_;
};

class Source {
 public:
  // True when the source has something to give now (an item, a closed end, a due
  // deadline). Takes nothing.
  virtual bool ready() = 0;
  // Wake `waker` at the next change that may make the source ready. Sources that only
  // become ready with time leave this empty and report `deadline()` instead.
  virtual void watch(const std::shared_ptr<Waker>& waker) = 0;
  // The instant at which the source becomes ready by itself, if any.
  virtual std::optional<Clock::time_point> deadline() { return std::nullopt; }

 protected:
  ~Source() = default;
};

// The index (into `sources`) of a ready source; waits until one is ready. Checks start at
// an index chosen uniformly at random on every turn and go round in the given order.
Task<std::size_t> select_among(std::span<Source* const> sources);

// `co_await select(cancel, ticker, outbound, frames)` -> 0, 1, 2 or 3.
// Bind the index to a variable (or switch on it) before taking an item: g++ 12 has been
// seen to run the right operand of `co_await select(...) == 1 && rx.try_recv()` first.
template <class... S>
Task<std::size_t> select(S&... sources) {
  static_assert(sizeof...(S) > 0, "select needs a source");
  std::array<Source*, sizeof...(S)> all{static_cast<Source*>(&sources)...};
  co_return co_await select_among(std::span<Source* const>(all.data(), all.size()));
}

// Waits until `source` is ready.
Task<void> wait_ready(Source& source);

}  // namespace velmor::rt
