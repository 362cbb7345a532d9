#pragma once
// GTK is single-threaded: everything that touches a window runs on the thread that
// initialised GTK and runs its loop. A request from that thread runs at once; from any
// other thread it is posted to the default main context and runs there, in the order
// posted. The main thread never posts to itself and waits, so it cannot deadlock on its
// own queue. A request posted after the loop has ended is dropped, and a caller waiting
// for it gets no value instead of waiting for good.
//
// No C++ exception unwinds through a GLib frame: a request (or any callback wrapped in
// `guard_callback`) that throws has its exception kept, the loop is asked to quit, and
// `run_main_loop` rethrows it once the loop has returned.
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmor::shell {

// Marks the calling thread as the main thread. Called once, right after gtk_init.
void mark_main_thread();
// True on the thread marked by mark_main_thread.
bool on_main_thread();

// Runs `f` on the main thread: at once when called there, else posted. `abandoned`, if
// given, is called (on some thread) instead of `f` when the loop ends before `f` ran.
void run_on_main(std::function<void()> f, std::function<void()> abandoned = {});
// Like run_on_main, but posted from the main thread too: `f` runs later, in posting order.
void post_to_main(std::function<void()> f, std::function<void()> abandoned = {});

// Runs `f` on the main thread and returns its value; at once on the main thread. From
// another thread it waits for the main loop; none when the loop ended first. An
// exception thrown by `f` reaches the caller, not the loop.
template <class F>
auto run_and_wait(F f) -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, bool,
                                                         std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  using Out = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto call = [&f]() -> Out {
    if constexpr (std::is_void_v<R>) {
      f();
      return true;
    } else {
      return f();
    }
  };
  if (on_main_thread()) return call();
  auto promise = std::make_shared<std::promise<std::optional<Out>>>();
  auto answer = promise->get_future();
  run_on_main(
      [promise, call = std::move(call)]() mutable {
        try {
          promise->set_value(call());
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      },
      [promise] { promise->set_value(std::nullopt); });
  return answer.get();
}

// Runs `f` inside a C callback. Whatever it throws is kept (the first exception wins)
// and the loop is asked to quit. Returns false when `f` threw.
bool guard_callback(const std::function<void()>& f) noexcept;

// Runs the main loop on the main thread until quit_main_loop. Afterwards every request
// that has not run is abandoned, later ones are dropped, and an exception kept by
// guard_callback is rethrown here.
void run_main_loop();
// Asks the running loop to end; from any thread. Before the loop runs, makes the next
// run_main_loop return at once.
void quit_main_loop();
// True while run_main_loop is running.
bool main_loop_running();

}  // namespace velmor::shell
