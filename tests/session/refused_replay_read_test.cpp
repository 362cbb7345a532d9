// Another program holds the state database locked past the store's busy timeout as a
// session starts, so the replay cannot read the rows of earlier runs: an edit made on that
// connection still reaches the service only after them.
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "outbox_run.hpp"

namespace velmor::sync {
namespace {

using namespace std::chrono_literals;

using RefusedReplayReadTest = AckingRun;

TEST_F(RefusedReplayReadTest, AnEditMadeWhileTheReplayCannotReadGoesAfterTheEarlierRows) {
  edit("order.txt", "v1");  // with no session: its row
  quit();
  open_run();  // v1 is an earlier run's row now
  ASSERT_NE(store_, nullptr);

  ExclusiveLock lock(state_db());
  ASSERT_TRUE(start(server_.ws_url()).ok());
  ASSERT_TRUE(server_.wait_until([&] { return !server_.received(0).empty(); }, 30s));  // subscribed
  // Its caller may wait for the store as well.
  std::future<void> newer = std::async(std::launch::async, [&] { edit("order.txt", "v2"); });
  // The store's busy timeout ran out on the replay's read.
  EXPECT_TRUE(server_.wait_until([&] { return cap_.contains(log::Level::Warn, "[sync] drain_outbox failed: "); }, 60s));
  lock.release();
  newer.get();

  sync_point("after-the-lock");
  // What this connection left behind goes on the next.
  EXPECT_TRUE(stop().ok());
  ASSERT_TRUE(start(server_.ws_url()).ok());
  sync_point("next-connection");
  EXPECT_TRUE(wait_outbox_rows(0)) << outbox_rows() << " rows left";
  const std::vector<std::string> got = puts("order.txt");
  EXPECT_NE(std::find(got.begin(), got.end(), "v1"), got.end()) << "the earlier row never went: " << joined(got);
  EXPECT_EQ(order_broken(got, {"v1", "v2"}), "");
}

}  // namespace
}  // namespace velmor::sync
