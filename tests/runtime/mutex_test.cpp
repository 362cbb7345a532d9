/*
 * Tests AsyncMutex and AsyncLocked on a runtime with several workers: exclusion under contention,
 * handoff to waiters in arrival order, and a value guarded by the lock. Each test learns that its
 * spawned tasks have finished through a queue. Every task holds a copy of the sender and the test
 * drops its own, so recv gives an empty result only after every task has ended. Blocking on that
 * drain therefore returns once all tasks are done.
 */
#include "runtime/async_mutex.hpp"

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cancel.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/test_util.hpp"

namespace velmor::rt {
namespace {

using testing::eventually;
using testing::yield;

TEST(AsyncMutex, ExcludesUnderContention) {
  Runtime rt(Runtime::Options{.workers = 4});
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long counter = 0;  // deliberately not atomic: the mutex guards it
  constexpr int kTasks = 64;
  constexpr int kRounds = 50;
  auto [done_tx, done_rx] = make_queue<int>();

  // Each round reads counter, yields while holding the guard, then writes seen + 1. Any task that
  // got in meanwhile would raise overlaps and lose an increment, so the final total of 64 * 50 =
  // 3200 checks exclusion twice.
  auto worker = [&](QueueSender<int> done) -> Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = co_await mutex.lock();
      if (inside.fetch_add(1) != 0) overlaps++;
      long seen = counter;
      co_await yield();  // invite other tasks in while we hold it
      counter = seen + 1;
      inside.fetch_sub(1);
    }
    done.send(1);
  };
  for (int t = 0; t < kTasks; ++t) rt.spawn(worker(done_tx));
  // The test's own sender is dropped so that the drain ends once the 64 task copies are gone.
  done_tx.reset();

  auto wait_all = [&]() -> Task<int> {
    int n = 0;
    while (co_await done_rx.recv()) ++n;
    co_return n;
  };
  EXPECT_EQ(rt.block_on(wait_all()), kTasks);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, long{kTasks} * kRounds);
}

TEST(AsyncMutex, WaitersGetItInArrivalOrderWithoutBarging) {
  Runtime rt(Runtime::Options{.workers = 4});
  AsyncMutex mutex;
  // The test takes the lock first, so every waiter queues behind it.
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());

  constexpr int kWaiters = 20;
  auto [order_tx, order_rx] = make_queue<int>();
  // The first waiter keeps the mutex until the test has tried to take it.
  auto [go_tx, go_rx] = make_cancel();
  auto waiter = [&](int id, QueueSender<int> out) -> Task<void> {
    auto g = co_await mutex.lock();
    out.send(id);
    // Waiter 0 keeps its guard until go fires, so the try_lock made after unlock finds the lock
    // still held by waiter 0.
    if (id == 0) co_await go_rx.wait();
    co_await yield();
  };
  for (int i = 0; i < kWaiters; ++i) {
    rt.spawn(waiter(i, order_tx));
    // Waiting for the waiting count to reach i + 1 before spawning the next waiter fixes the
    // arrival order as 0, 1, …, 19.
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  order_tx.reset();

  // unlock passes ownership directly to waiter 0 rather than freeing the lock.
  holder->unlock();
  // Handed straight to the first waiter: a newcomer cannot take it in between.
  EXPECT_FALSE(mutex.try_lock().has_value());
  go_tx.fire();

  std::vector<int> order;
  auto collect = [&]() -> Task<void> {
    while (auto id = co_await order_rx.recv()) order.push_back(*id);
  };
  rt.block_on(collect());
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  // Once every waiter's guard has ended, the lock is free again.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncLocked, GuardsAValue) {
  Runtime rt;
  AsyncLocked<std::map<std::string, int>> sessions;
  auto add = [&](std::string key, int v) -> Task<void> {
    auto g = co_await sessions.lock();
    (*g)[key] = v;
  };
  auto [tx, rx] = make_queue<int>();
  for (int i = 0; i < 100; ++i) {
    // The wrapper awaits each add and then reports to the queue, so the drain counts the 100 adds
    // as complete.
    rt.spawn([](Task<void> t, QueueSender<int> done) -> Task<void> {
      co_await std::move(t);
      done.send(0);
    }(add("g" + std::to_string(i), i), tx));
  }
  tx.reset();
  auto wait = [&]() -> Task<std::size_t> {
    while (co_await rx.recv()) {
    }
    auto g = co_await sessions.lock();
    co_return g->size();
  };
  EXPECT_EQ(rt.block_on(wait()), 100u);

  // try_lock gives an optional guard, and dereferencing twice reaches the map. A second try_lock
  // fails while g holds the lock and succeeds after unlock.
  auto g = sessions.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((**g)["g42"], 42);
  EXPECT_FALSE(sessions.try_lock().has_value());
  g->unlock();
  EXPECT_TRUE(sessions.try_lock().has_value());
}

}  // namespace
}  // namespace velmor::rt
