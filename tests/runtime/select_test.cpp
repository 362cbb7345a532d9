#include "runtime/select.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cancel.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"

namespace velmor::rt {
namespace {

using namespace std::chrono_literals;

TEST(Select, AlwaysReadySourcesAllWinAndNonWinnersKeepTheirItems) {
  Runtime rt;
  constexpr int kItems = 2000;
  auto [atx, arx] = make_queue<int>();
  auto [btx, brx] = make_queue<int>();
  for (int i = 0; i < kItems; ++i) {
    atx.send(i);
    btx.send(i);
  }
  auto turns = [&]() -> Task<void> {
    int wins[2] = {0, 0};
    std::vector<int> got[2];
    // Both stay ready for the first kItems turns; only the winner is taken from.
    for (int turn = 0; turn < kItems; ++turn) {
      std::size_t w = co_await select(arx, brx);
      auto v = (w == 0 ? arx : brx).try_recv();
      EXPECT_TRUE(v.has_value());
      if (v) got[w].push_back(*v);
      ++wins[w];
    }
    // Uniform start: each should win about half of the turns.
    EXPECT_GT(wins[0], kItems / 4);
    EXPECT_GT(wins[1], kItems / 4);
    // Nothing lost: what was not taken is still there, in order.
    for (int q = 0; q < 2; ++q) {
      auto& rx = q == 0 ? arx : brx;
      for (auto v : rx.drain()) got[q].push_back(v);
      EXPECT_EQ(got[q].size(), static_cast<std::size_t>(kItems));
      for (std::size_t i = 0; i < got[q].size(); ++i) EXPECT_EQ(got[q][i], static_cast<int>(i));
    }
  };
  rt.block_on(turns());
}

TEST(Select, WakesForTheSourceThatBecomesReady) {
  Runtime rt;
  auto [ctx, crx] = make_cancel();
  auto [qtx, qrx] = make_queue<int>();
  Interval never(1h);

  // A send from a foreign thread wakes the select.
  std::thread sender([qtx = qtx] {
    std::this_thread::sleep_for(5ms);
    qtx.send(3);
  });
  auto first = [&]() -> Task<std::size_t> { co_return co_await select(crx, never, qrx); };
  EXPECT_EQ(rt.block_on(first()), 2u);
  EXPECT_EQ(qrx.try_recv(), std::optional<int>(3));
  sender.join();

  // The queue closing makes it ready too: the winner then has nothing to give.
  qtx.reset();
  EXPECT_EQ(rt.block_on(first()), 2u);
  EXPECT_FALSE(qrx.try_recv().has_value());
  EXPECT_TRUE(qrx.finished());

  // Cancel from another thread.
  auto [c2tx, c2rx] = make_cancel();
  auto [q2tx, q2rx] = make_queue<int>();
  std::thread canceller([c = std::move(c2tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    c.fire();
  });
  auto second = [&]() -> Task<std::size_t> { co_return co_await select(q2rx, c2rx); };
  EXPECT_EQ(rt.block_on(second()), 1u);
  EXPECT_EQ(c2rx.state(), CancelState::fired);
  canceller.join();
}

TEST(Select, DeadlineWinsWhenNothingElseComes) {
  Runtime rt;
  auto [ctx, crx] = make_cancel();
  auto race = [&](Clock::duration backoff) -> Task<std::size_t> {
    Deadline d(backoff);
    co_return co_await select(crx, d);
  };
  const auto start = Clock::now();
  EXPECT_EQ(rt.block_on(race(20ms)), 1u);
  EXPECT_GE(Clock::now() - start, 20ms);

  ctx.fire();
  EXPECT_EQ(rt.block_on(race(1h)), 0u);
}

TEST(Select, WakersOfFinishedTurnsArePruned) {
  // A source watched on every turn but never changing (a cancel signal in a long loop)
  // keeps only the wakers of turns still waiting.
  WakerList list;
  for (int turn = 0; turn < 100; ++turn) {
    auto w = std::make_shared<Waker>();
    list.add(w);
    w->finish();
  }
  EXPECT_LE(list.size(), 1u);
  auto live = std::make_shared<Waker>();
  list.add(live);
  auto woken = list.take();
  WakerList::wake_all(std::move(woken));
  EXPECT_TRUE(live->woken());
  EXPECT_EQ(list.size(), 0u);
}

TEST(Interval, FirstTickOnePeriodAfterStart) {
  Runtime rt;
  EXPECT_FALSE(Interval(1h).try_tick());

  const auto before = Clock::now();
  Interval ticker(20ms);
  const auto after = Clock::now();
  const auto first_due = ticker.next();
  EXPECT_GE(first_due, before + 20ms);
  EXPECT_LE(first_due, after + 20ms);
  rt.block_on(ticker.tick());
  EXPECT_GE(Clock::now(), first_due);
  EXPECT_EQ(ticker.next(), first_due + 20ms);
}

TEST(Interval, MissedTicks) {
  Runtime rt;
  {
    SCOPED_TRACE("burst");
    Interval ticker(5ms, MissedTick::burst);
    std::this_thread::sleep_for(60ms);
    int due = 0;
    while (ticker.try_tick()) ++due;
    EXPECT_GE(due, 10);  // every missed tick is delivered, one per take
  }
  {
    SCOPED_TRACE("delay");
    Interval ticker(20ms, MissedTick::delay);
    std::this_thread::sleep_for(70ms);
    const auto taken = Clock::now();
    EXPECT_TRUE(ticker.try_tick());
    // The rest were dropped: the next is a whole period after the late take.
    const auto next = ticker.next();
    EXPECT_GE(next, taken + 20ms);
    const bool again = ticker.try_tick();
    if (Clock::now() < next) EXPECT_FALSE(again);  // unless this thread was held a period
  }
}

TEST(Timing, ScaledFollowsTheScopedFactor) {
  EXPECT_EQ(scaled(std::chrono::milliseconds(500)), Clock::duration(500ms));
  {
    ScopedTimeScale fast(0.001);
    EXPECT_EQ(scaled(60s), Clock::duration(60ms));
    EXPECT_EQ(scaled(500ms), Clock::duration(500us));
    {
      ScopedTimeScale zero(0.0);
      EXPECT_EQ(scaled(20s), Clock::duration::zero());
    }
    EXPECT_EQ(scaled(20s), Clock::duration(20ms));
  }
  EXPECT_EQ(time_scale(), 1.0);
}

TEST(Timing, SleepWaitsAtLeastItsDuration) {
  Runtime rt;
  const auto start = Clock::now();
  rt.block_on(sleep(15ms));
  EXPECT_GE(Clock::now() - start, 15ms);
}

}  // namespace
}  // namespace velmor::rt
