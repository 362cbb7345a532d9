// An edit held in memory because the store refused its row is tried again on its own, a
// few seconds apart, whether a session runs or not: once the store takes rows again, a
// kill no longer loses it.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outbox_run.hpp"

namespace velmor::sync {

namespace {

using namespace std::chrono_literals;

// A kill this long after the store takes rows again finds the held edit kept.
constexpr auto kKeptWithin = kHeldRetryInterval * 3;
// What a busy machine may add to that before the kill.
constexpr auto kSlowMachine = 5s;

std::chrono::milliseconds scaled_ms(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(rt::scaled(d));
}

class HeldEditRetryTest : public AckingRun {
 protected:
  bool received(const std::string& path, const std::string& content) const {
    const auto got = puts(path);
    return std::find(got.begin(), got.end(), content) != got.end();
  }
};

// Held at a stop, the store taking rows again, nothing called for a while, then a kill:
// the edit reaches the service on the next run.
TEST_F(HeldEditRetryTest, AnEditHeldAtAStopIsKeptOnceTheStoreTakesRowsAgain) {
  start_disconnected();
  fault_->refuse_inserts();
  edit("held.txt", "v1");
  const Status stopped = stop();
  EXPECT_EQ(stopped.ok() ? "" : stopped.error(), unkept(1));
  fault_->lift();
  // Idle: no call of the program until the kill.
  (void)server_.wait_until([&] { return outbox_rows() == 1; }, scaled_ms(kKeptWithin) + kSlowMachine);

  kill();
  open_run();
  ASSERT_NE(store_, nullptr);
  ASSERT_TRUE(start(server_.ws_url()).ok());
  sync_point("after-the-kill");
  EXPECT_EQ(puts("held.txt"), std::vector<std::string>{"v1"}) << "the held edit was lost at the kill";
}

// Live, held behind a sent row whose delete the store refused; both refusals lifted, then
// a kill before the first keep-alive Ping (which would retry it too): the next run sends
// the held edit after the older one, not the older one alone.
TEST_F(HeldEditRetryTest, AnEditHeldOnALiveConnectionIsKeptOnceTheStoreTakesRowsAgain) {
  // The product's timings: a held edit is retried well before the first keep-alive Ping.
  rt::ScopedTimeScale real(1.0);
  static_assert(kKeptWithin + kSlowMachine < KEEPALIVE_INTERVAL);
  edit("live.txt", "v0");  // with no session: its row
  fault_->refuse_deletes();
  ASSERT_TRUE(start(server_.ws_url()).ok());
  ASSERT_TRUE(sink_.wait_for_count("sync://connected", 1));
  const auto connected = sink_.named("sync://connected").back().at;
  ASSERT_TRUE(server_.wait_until([&] { return received("live.txt", "v0"); }, 30s));
  fault_->refuse_inserts();
  edit("live.txt", "v1");  // held: it may go only with its row, which is refused
  EXPECT_FALSE(received("live.txt", "v1"));
  fault_->lift();
  (void)server_.wait_until([&] { return received("live.txt", "v1"); }, scaled_ms(kKeptWithin));
  // Else the keep-alive Ping may have retried it: not what is tested here.
  EXPECT_LT(std::chrono::steady_clock::now() - connected, rt::scaled(KEEPALIVE_INTERVAL)) << "too slow to tell";

  kill("/sync");
  open_run();
  ASSERT_NE(store_, nullptr);
  ASSERT_TRUE(start(server_.ws_url("/sync?run=2")).ok());
  sync_point("after-the-kill");
  EXPECT_TRUE(wait_outbox_rows(0)) << outbox_rows() << " rows left";
  EXPECT_EQ(order_broken(puts("live.txt"), {"v0", "v1"}), "");
}

}  // namespace
}  // namespace velmor::sync
