// The runtime's end destroys the tasks still waiting; what their ends post, to the blocking
// pool or to the workers, never lands in an executor that is gone.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/test_util.hpp"
#include "runtime/timing.hpp"

namespace velmor::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Sets its flag when the thread it was first used on ends.
struct ThreadEnd {
  std::atomic<bool>* ended = nullptr;
  ~ThreadEnd() {
    if (ended) *ended = true;
  }
};
thread_local ThreadEnd t_thread_end;

// Posts a job when destroyed, as a sync session's end posts its outbox writer. The job
// holds `held`; `ran` tells whether it ever ran.
struct PostsAtItsEnd {
  Executor to;
  std::shared_ptr<void> held;
  std::shared_ptr<std::atomic<bool>> ran;
  ~PostsAtItsEnd() {
    boost::asio::post(to, [held = std::move(held), ran = ran] { *ran = true; });
  }
};

enum class Waits { timer, waker, lock, blocking_work };
enum class PostsTo { blocking_pool, workers };
// What the late job holds: plain memory, or an I/O object of the runtime's io_context,
// whose end needs that context's services.
enum class Holds { memory, socket };

// Waits as told, forever; its end posts a job holding `job_keeps` to `to`.
Task<void> waits_forever(Waits waits, Executor to, std::shared_ptr<AsyncMutex> mutex,
                         std::shared_ptr<std::atomic<bool>> ran, std::atomic<bool>* waiting,
                         std::atomic<bool>* started_blocking, std::shared_ptr<int> keep,
                         std::shared_ptr<void> job_keeps) {
  PostsAtItsEnd end{std::move(to), std::move(job_keeps), std::move(ran)};
  *waiting = true;
  switch (waits) {
    case Waits::timer:
      co_await sleep(24h);
      break;
    case Waits::waker: {
      Waker never;
      co_await never.wait();
      break;
    }
    case Waits::lock:
      (void)co_await mutex->lock();
      break;
    case Waits::blocking_work:
      co_await run_blocking([started_blocking] { *started_blocking = true; });
      break;
  }
}

// Keeps the blocking pool's thread until the worker it was spawned on has ended: by then
// the pool has stopped, and blocking work queued behind it never starts.
Task<void> occupy_the_pool(std::atomic<bool>* busy, std::atomic<bool>* worker_ended) {
  t_thread_end.ended = worker_ended;
  co_await run_blocking([busy, worker_ended] {
    *busy = true;
    EXPECT_TRUE(eventually([worker_ended] { return worker_ended->load(); }));
  });
}

// A task waits on one of the things a task can wait on when the runtime ends, and its end
// posts to one of the runtime's executors a job that holds memory or an open socket: the
// runtime ends without a sanitizer report, the late job never runs, and the task's frame
// and the job are released.
TEST(RuntimeEnd, WhatATasksEndPostsIsDroppedWithTheRuntime) {
  struct Case {
    const char* name;
    Waits waits;
    PostsTo posts_to;
  };
  const std::vector<Case> cases = {
      {"a timer, posting to the blocking pool", Waits::timer, PostsTo::blocking_pool},
      {"a waker, posting to the blocking pool", Waits::waker, PostsTo::blocking_pool},
      {"a lock, posting to the blocking pool", Waits::lock, PostsTo::blocking_pool},
      {"blocking work not started, posting to the blocking pool", Waits::blocking_work, PostsTo::blocking_pool},
      {"a timer, posting to the workers", Waits::timer, PostsTo::workers},
      {"a waker, posting to the workers", Waits::waker, PostsTo::workers},
      {"a lock, posting to the workers", Waits::lock, PostsTo::workers},
      {"blocking work not started, posting to the workers", Waits::blocking_work, PostsTo::workers},
  };
  for (const Holds holds : {Holds::memory, Holds::socket}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (holds == Holds::socket ? ", the job holding a socket" : ""));
      std::weak_ptr<void> job_holds;
      auto frame = std::make_shared<int>(0);
      const std::weak_ptr<int> frame_holds = frame;
      auto ran = std::make_shared<std::atomic<bool>>(false);
      auto mutex = std::make_shared<AsyncMutex>();
      auto taken = mutex->try_lock();
      ASSERT_TRUE(taken.has_value());
      std::atomic<bool> waiting{false};
      std::atomic<bool> worker_ended{false};
      std::atomic<bool> pool_busy{false};
      std::atomic<bool> started_blocking{false};
      {
        // One thread each, so that blocking work queued behind a busy job stays queued.
        Runtime rt(Runtime::Options{.workers = 1, .blocking_threads = 1});
        std::shared_ptr<void> held;
        if (holds == Holds::socket) {
          auto socket = std::make_shared<boost::asio::ip::tcp::socket>(rt.executor());
          socket->open(boost::asio::ip::tcp::v4());
          held = std::move(socket);
        } else {
          held = std::make_shared<int>(0);
        }
        job_holds = held;
        if (c.waits == Waits::blocking_work) {
          rt.spawn(occupy_the_pool(&pool_busy, &worker_ended));
          ASSERT_TRUE(eventually([&] { return pool_busy.load(); }));
        }
        const Executor to = c.posts_to == PostsTo::blocking_pool ? rt.blocking_executor() : rt.executor();
        rt.spawn(waits_forever(c.waits, to, mutex, ran, &waiting, &started_blocking, std::move(frame),
                               std::move(held)));
        ASSERT_TRUE(eventually([&] { return waiting.load(); }));
      }
      EXPECT_FALSE(started_blocking.load());
      EXPECT_FALSE(ran->load());
      EXPECT_TRUE(frame_holds.expired());
      EXPECT_TRUE(job_holds.expired());
    }
  }
}

}  // namespace
}  // namespace velmor::rt
