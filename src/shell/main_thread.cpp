#include "shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

namespace velmor::shell {
namespace {

struct Request {
  std::function<void()> run;
  std::function<void()> abandoned;
};

// Everything the loop and its requests share. Never destroyed: a worker may still post
// while the process tears down.
struct MainThread {
  std::atomic<std::thread::id> main_id{};
  std::mutex mutex;
  std::list<Request> pending;  // posted and not yet run, in posting order
  bool closed = false;         // the loop has ended; nothing more runs
  bool quit_requested = false;
  GMainLoop* loop = nullptr;
  std::exception_ptr failure;
};

MainThread& shared() {
  static MainThread* m = new MainThread();
  return *m;
}

// Runs the oldest pending request. One source per request keeps them in posting order,
// since GLib dispatches idle sources of one priority in the order they were attached.
gboolean run_one(gpointer) {
  auto& m = shared();
  std::list<Request> one;
  {
    std::lock_guard lock(m.mutex);
    // Once the loop is asked to end, nothing more runs: GLib may still dispatch the rest
    // of this iteration, and those requests are abandoned with the loop.
    if (m.pending.empty() || m.quit_requested) return G_SOURCE_REMOVE;
    one.splice(one.begin(), m.pending, m.pending.begin());
  }
  guard_callback(one.front().run);
  return G_SOURCE_REMOVE;
}

}  // namespace

void mark_main_thread() { shared().main_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return shared().main_id.load() == std::this_thread::get_id(); }

void run_on_main(std::function<void()> f, std::function<void()> abandoned) {
  if (on_main_thread()) {
    guard_callback(f);
    return;
  }
  post_to_main(std::move(f), std::move(abandoned));
}

void post_to_main(std::function<void()> f, std::function<void()> abandoned) {
  auto& m = shared();
  {
    std::unique_lock lock(m.mutex);
    if (m.closed) {
      lock.unlock();
      if (abandoned) abandoned();
      return;
    }
    m.pending.push_back(Request{std::move(f), std::move(abandoned)});
  }
  // An idle source rather than g_main_context_invoke: invoke runs the function on the
  // calling thread whenever no loop holds the context at that moment.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_one, nullptr, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

bool guard_callback(const std::function<void()>& f) noexcept {
  try {
    f();
    return true;
  } catch (...) {
    auto& m = shared();
    {
      std::lock_guard lock(m.mutex);
      if (!m.failure) m.failure = std::current_exception();
    }
    quit_main_loop();
    return false;
  }
}

void run_main_loop() {
  auto& m = shared();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  bool run = false;
  {
    std::lock_guard lock(m.mutex);
    m.closed = false;
    run = !m.quit_requested && !m.failure;
    if (run) m.loop = loop;
  }
  if (run) g_main_loop_run(loop);
  std::list<Request> left;
  std::exception_ptr failure;
  {
    std::lock_guard lock(m.mutex);
    m.loop = nullptr;
    m.closed = true;
    m.quit_requested = false;
    left.swap(m.pending);
    failure = std::exchange(m.failure, nullptr);
  }
  g_main_loop_unref(loop);
  for (auto& r : left)
    if (r.abandoned) r.abandoned();
  if (failure) std::rethrow_exception(failure);
}

void quit_main_loop() {
  auto& m = shared();
  std::lock_guard lock(m.mutex);
  m.quit_requested = true;
  if (m.loop) g_main_loop_quit(m.loop);
}

bool main_loop_running() {
  auto& m = shared();
  std::lock_guard lock(m.mutex);
  return m.loop != nullptr;
}

}  // namespace velmor::shell
