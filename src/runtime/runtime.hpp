#pragma once
// The worker pool that runs every task, and the blocking pool beside it.
//
//   rt::Runtime runtime;                       // N worker threads
//   runtime.spawn(session_loop(...));          // detached; exceptions logged
//   auto r = runtime.block_on(some_task());    // from main or a test thread
//   // inside a task:
//   auto bytes = co_await rt::run_blocking([&] { return read_file(path); });
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/select.hpp"

namespace velmor::rt {

using Executor = boost::asio::any_io_executor;

namespace detail {
class Parking;
}  // namespace detail

// A task's executor, for jobs that a thread of the program's own hands back to the task
// (the state store's thread): once the runtime that runs the task has ended, a job posted
// here is dropped, destroyed on the posting thread, instead of landing in an executor that
// is gone. Made on a runtime's worker it is guarded by that runtime's end; made elsewhere
// it posts as boost::asio::post does.
class GatedExecutor {
 public:
  explicit GatedExecutor(Executor ex);
  void post(std::function<void()> job) const;
  friend bool operator==(const GatedExecutor& a, const GatedExecutor& b) { return a.ex_ == b.ex_; }

 private:
  Executor ex_;
  std::shared_ptr<detail::Parking> parking_;
};

// Called (besides the error log) with the text of every exception that escapes a
// spawned task; the crash reporter hangs itself here. Empty by default.
void set_task_failure_hook(std::function<void(const std::string& what)> hook);

namespace detail {
// Logs at error (target "velmor") and calls the failure hook. Never throws.
void report_task_failure(std::exception_ptr e) noexcept;

template <class T>
Task<void> fulfil(Task<T> task, std::shared_ptr<std::promise<T>> p) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      p->set_value();
    } else {
      p->set_value(co_await std::move(task));
    }
  } catch (...) {
    p->set_exception(std::current_exception());
  }
}

// The blocking body runs as a coroutine on the blocking pool; its result is wrapped so
// that non-default-constructible results (Result<T>) pass through co_spawn.
template <class R, class F>
Task<std::optional<R>> blocking_value(F f) {
  co_return std::optional<R>(f());
}
template <class F>
Task<void> blocking_void(F f) {
  f();
  co_return;
}
}  // namespace detail

class Runtime {
 public:
  struct Options {
    std::size_t workers = 0;           // 0: hardware concurrency, at least 2
    std::size_t blocking_threads = 0;  // 0: hardware concurrency, at least 4
  };

  Runtime();
  explicit Runtime(Options options);
  // Stops both pools and joins their threads. Tasks still suspended are abandoned, and
  // what their ends post to either pool is dropped unrun, before the services of the
  // workers' io_context go (so a dropped job may hold a socket); every queue, signal and
  // lock that tasks wait on must outlive the runtime's use.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;
  Executor blocking_executor() const;
  std::size_t worker_count() const;

  // The runtime whose worker runs the calling thread; null elsewhere.
  static Runtime* current();
  bool on_worker_thread() const { return current() == this; }

  // Starts `task` detached. An exception escaping it is logged at error with target
  // "velmor" and handed to the failure hook; it never reaches the caller or the pool.
  void spawn(Task<void> task);

  // Runs `task` on the workers and waits for its result (or rethrows its exception).
  // Only from a thread that is not one of this runtime's workers.
  template <class T>
  T block_on(Task<T> task) {
    if (on_worker_thread()) throw std::logic_error("block_on called on a worker thread");
    auto p = std::make_shared<std::promise<T>>();
    auto fut = p->get_future();
    boost::asio::co_spawn(executor(), detail::fulfil<T>(std::move(task), std::move(p)),
                          boost::asio::detached);
    return fut.get();
  }

  // Runs `f()` on the blocking pool and resumes the awaiting task on its own executor
  // (the workers) with the result; an exception from `f` is rethrown in the awaiter.
  template <class F>
  Task<std::invoke_result_t<F&>> run_blocking(F f) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<R>, "run_blocking returns values");
    if constexpr (std::is_void_v<R>) {
      co_await boost::asio::co_spawn(blocking_executor(), detail::blocking_void(std::move(f)),
                                     boost::asio::use_awaitable);
    } else {
      std::optional<R> r = co_await boost::asio::co_spawn(
          blocking_executor(), detail::blocking_value<R>(std::move(f)), boost::asio::use_awaitable);
      co_return std::move(*r);
    }
  }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The current runtime (see Runtime::current); throws std::logic_error off its workers.
Runtime& current_runtime();

// Shorthands on the current runtime, for code that runs inside a task.
inline void spawn(Task<void> task) { current_runtime().spawn(std::move(task)); }

template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F f) {
  Runtime& rt = current_runtime();
  co_return co_await rt.run_blocking(std::move(f));
}

}  // namespace velmor::rt
