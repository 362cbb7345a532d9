/*
 * Tests the Runtime: its worker count, block_on returning a value or rethrowing, Runtime::current
 * on workers, and failures of spawned tasks reported to a hook and the log. It also tests the free
 * spawn, run_blocking on a separate pool of threads, and release of tasks still suspended when the
 * runtime is destroyed. Several tests learn that a spawned task ran through a queue whose sender
 * that task owns.
 */
#include "runtime/runtime.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/queue.hpp"
#include "runtime/result.hpp"
#include "runtime/test_util.hpp"
#include "runtime/timing.hpp"

namespace velmor::rt {
namespace {

using testing::eventually;

TEST(Runtime, WorkerCountDefaultsToAtLeastTwo) {
  Runtime rt;
  // Without an option the count is at least two; an explicit count is used exactly as given.
  EXPECT_GE(rt.worker_count(), 2u);
  Runtime one(Runtime::Options{.workers = 3});
  EXPECT_EQ(one.worker_count(), 3u);
}

TEST(Runtime, BlockOnGivesValueAndRethrows) {
  Runtime rt;
  auto value = []() -> Task<int> { co_return 42; };
  EXPECT_EQ(rt.block_on(value()), 42);

  auto fails = []() -> Task<int> {
    // The throw happens when the coroutine first runs, and block_on rethrows it to the caller.
    throw std::runtime_error("boom");
    co_return 0;
  };
  EXPECT_THROW(rt.block_on(fails()), std::runtime_error);

  // Results without a default constructor pass through.
  auto result = []() -> Task<Result<std::string>> { co_return err("nope"); };
  // block_on also works with a Result type that has no default constructor.
  auto r = rt.block_on(result());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "nope");
}

TEST(Runtime, TasksRunOnWorkersAndSeeTheirRuntime) {
  Runtime rt;
  // current is null on the test thread and equals &rt only on its workers.
  EXPECT_EQ(Runtime::current(), nullptr);
  auto where = [&]() -> Task<bool> { co_return Runtime::current() == &rt; };
  EXPECT_TRUE(rt.block_on(where()));

  auto nested = [&]() -> Task<bool> {
    try {
      // Calling block_on from inside a task on the same runtime throws logic_error, which the task
      // catches and reports as true.
      rt.block_on([]() -> Task<void> { co_return; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(rt.block_on(nested()));
}

TEST(Runtime, SpawnedTaskExceptionIsLoggedAndContained) {
  log::Capture capture;
  std::string hooked;
  std::atomic<bool> hook_called{false};
  // hooked and hook_called are locals captured by reference. The hook is reset to nullptr after
  // the runtime ends, so nothing calls it once these locals are gone.
  set_task_failure_hook([&](const std::string& what) {
    hooked = what;
    hook_called = true;
  });
  {
    Runtime rt(Runtime::Options{.workers = 2});
    rt.spawn([]() -> Task<void> {
      throw std::runtime_error("task exploded");
      co_return;
    }());
    ASSERT_TRUE(eventually([&] { return hook_called.load(); }));
    // The pool still runs tasks afterwards.
    auto ok = []() -> Task<int> { co_return 7; };
    // A later block_on succeeding shows that the workers still run tasks after the failure.
    EXPECT_EQ(rt.block_on(ok()), 7);
  }
  set_task_failure_hook(nullptr);
  EXPECT_EQ(hooked, "task exploded");
  bool found = false;
  // The failure is also logged at Error level under the "velmor" target, with the exception's
  // message.
  for (const auto& line : capture.lines()) {
    if (line.level == log::Level::Error && line.target == "velmor" &&
        line.message.find("task exploded") != std::string::npos)
      found = true;
  }
  EXPECT_TRUE(found);
}

TEST(Runtime, FreeSpawnUsesTheCurrentRuntime) {
  Runtime rt;
  auto [tx, rx] = make_queue<int>();
  auto starter = [](QueueSender<int> tx) -> Task<void> {
    // The free spawn finds the runtime through the current worker. The inner task owns tx, so recv
    // receives 5.
    spawn([](QueueSender<int> tx) -> Task<void> {
      tx.send(5);
      co_return;
    }(std::move(tx)));
    co_return;
  };
  rt.block_on(starter(std::move(tx)));
  auto got = rt.block_on(rx.recv());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 5);
  // On the test thread there is no current runtime, so current_runtime throws logic_error.
  EXPECT_THROW(current_runtime(), std::logic_error);
}

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndResumesOnThem) {
  Runtime rt(Runtime::Options{.workers = 2, .blocking_threads = 2});
  auto task = [&]() -> Task<void> {
    std::thread::id blocking_thread;
    bool blocking_on_worker = true;
    // The lambda runs on a blocking thread, where current is null. The task then resumes on a
    // worker, on a different thread.
    int v = co_await run_blocking([&] {
      blocking_thread = std::this_thread::get_id();
      blocking_on_worker = Runtime::current() != nullptr;
      return 11;
    });
    EXPECT_EQ(v, 11);
    EXPECT_FALSE(blocking_on_worker);
    EXPECT_EQ(Runtime::current(), &rt);
    EXPECT_NE(std::this_thread::get_id(), blocking_thread);

    co_await rt.run_blocking([] {});  // void works too
    EXPECT_EQ(Runtime::current(), &rt);

    bool caught = false;
    try {
      // An exception from blocking work is rethrown in the awaiting task, which is back on a
      // worker afterwards.
      co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "disk gone";
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(Runtime::current(), &rt);

    // A Result returned by blocking work reaches the task unchanged.
    Result<int> r = co_await run_blocking([]() -> Result<int> { return err("denied"); });
    EXPECT_FALSE(r.ok());
  };
  rt.block_on(task());
}

TEST(Runtime, BlockingWorkDoesNotStallTheWorkers) {
  Runtime rt(Runtime::Options{.workers = 2, .blocking_threads = 2});
  std::atomic<bool> release{false};
  auto [tx, rx] = make_queue<int>();
  auto slow = [&]() -> Task<void> {
    co_await run_blocking([&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  };
  // More waiting tasks than workers: they must all be parked, not pinning threads.
  for (int i = 0; i < 2; ++i) rt.spawn(slow());
  auto quick = [](QueueSender<int> tx) -> Task<void> {
    tx.send(1);
    co_return;
  };
  rt.spawn(quick(tx));
  tx.reset();
  EXPECT_EQ(rt.block_on(rx.recv()), std::optional<int>(1));
  // Without this, the two blocking loops would spin forever.
  release = true;
}

}  // namespace
}  // namespace velmor::rt

namespace velmor::rt {
namespace {

TEST(Runtime, ShutdownReleasesTasksStillWaiting) {
  // Detached loops may still wait when the runtime goes; their frames (and what they own)
  // must be released, not leaked.
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  auto [tx, rx] = make_queue<int>();
  {
    Runtime rt;
    // keep lives in the suspended frame. self keeps the queue open, and the hour-long interval
    // never ticks, so select never completes.
    auto loop = [](std::shared_ptr<int> keep, QueueReceiver<int> rx, QueueSender<int> self) -> Task<void> {
      Interval idle(std::chrono::hours(1));
      co_await select(rx, idle);  // never ready: `self` keeps the queue open
    };
    auto [stx, srx] = make_queue<int>();
    rt.spawn(loop(std::move(owned), std::move(srx), stx));
    // The only sender left for srx is the copy inside loop's own frame.
    stx.reset();
    auto started = [](QueueSender<int> tx) -> Task<void> {
      co_await testing::yield();
      tx.send(1);
    };
    rt.spawn(started(tx));
    EXPECT_EQ(rt.block_on(rx.recv()), std::optional<int>(1));
    // After a 20 ms pause the frame is still alive, so the task has not ended on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(watch.expired());
  }
  // Destroying rt destroyed the suspended frame, releasing keep.
  EXPECT_TRUE(watch.expired());
}

TEST(Runtime, ShutdownReleasesTasksWaitingForALock) {
  auto mutex = std::make_shared<AsyncMutex>();
  auto held = mutex->try_lock();
  ASSERT_TRUE(held.has_value());
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  {
    Runtime rt;
    auto waiter = [](std::shared_ptr<int> keep, std::shared_ptr<AsyncMutex> m) -> Task<void> {
      auto g = co_await m->lock();
    };
    rt.spawn(waiter(std::move(owned), mutex));
    // The waiter is queued on the mutex before the runtime is destroyed.
    ASSERT_TRUE(testing::eventually([&] { return mutex->waiting() == 1; }));
  }
  EXPECT_TRUE(watch.expired());
  held->unlock();  // the evicted waiter got nothing; the lock is only a husk now
}

}  // namespace
}  // namespace velmor::rt
