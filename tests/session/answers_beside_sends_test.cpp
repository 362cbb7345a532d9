// The service's answers are written to the last-synced manifest beside the connection's
// sends: an edit goes out, and its answer is read and its caller answered, while the store
// still holds the write of the answer before it; each answer reaches the web client once
// its row is written.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "outbox_run.hpp"
#include "support/held_store.hpp"

namespace velmor::sync {

namespace {

using namespace std::chrono_literals;
using store::StateStoreTestPeer;

rt::Task<void> send_edit(std::shared_ptr<SyncManager> mgr, ClientMessage m,
                         std::shared_ptr<std::promise<Status>> result) {
  result->set_value(co_await mgr->send_or_enqueue("42", std::move(m)));
}

class AnswersBesideSendsTest : public AckingRun {};

TEST_F(AnswersBesideSendsTest, AnEditGoesOutAndIsAnsweredWhileTheAnswerBeforeItWaitsForTheStore) {
  ASSERT_TRUE(start(server_.ws_url()).ok());
  sync_point("live");
  edit("a.txt", "v0");
  ASSERT_TRUE(sink_.wait_for_count("sync://ack", 1, 30s));
  ASSERT_TRUE(wait_outbox_rows(0));  // so that the next edits go with no row

  // Their callers are not waited on here: one that must write a row waits for the store.
  auto v1 = std::make_shared<std::promise<Status>>();
  auto v2 = std::make_shared<std::promise<Status>>();
  testing::HeldStore held(*store_);
  runtime_->spawn(send_edit(mgr_, PutFile{"web-v1", "a.txt", "v1", Encoding::Utf8, std::nullopt}, v1));
  ASSERT_TRUE(server_.wait_until([&] { return puts("a.txt").size() == 2; }, 20s)) << "v1 never went out";
  // The service's answer to v1 waits for the store, to be written to the manifest.
  ASSERT_TRUE(server_.wait_until([&] { return StateStoreTestPeer::writes_under_way(*store_) >= 1; }, 30s))
      << "the service's answer to v1 was never taken for the manifest";

  runtime_->spawn(send_edit(mgr_, PutFile{"web-v2", "b.txt", "v2", Encoding::Utf8, std::nullopt}, v2));
  const bool arrived = server_.wait_until([&] { return !puts("b.txt").empty(); }, 20s);
  EXPECT_TRUE(arrived) << "an edit waited for the store's write of the answer before it";
  // The service's answer to v2 is read while v1's answer is still being written: both
  // callers are answered by the service's copy, neither waits for that commit.
  std::future<Status> answered[] = {v1->get_future(), v2->get_future()};
  for (auto& sent : answered)
    EXPECT_EQ(sent.wait_for(20s), std::future_status::ready) << "a caller waited for the answer before its own";
  EXPECT_EQ(sink_.named("sync://ack").size(), 1u) << "an answer reached the web client before its row was written";

  held.release();
  for (auto& sent : answered) {
    ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
    const Status s = sent.get();
    EXPECT_TRUE(s.ok()) << s.error();
  }
  ASSERT_TRUE(sink_.wait_for_count("sync://ack", 3, 30s));
  // Each answer's row is in the manifest by the time the web client hears of it.
  for (const auto& [path, request] : {std::pair{"a.txt", "web-v1"}, std::pair{"b.txt", "web-v2"}}) {
    auto hash = store_->get_synced_hash("42", path);
    ASSERT_TRUE(hash.ok()) << hash.error();
    EXPECT_EQ(hash->value_or("none"), std::string("h-") + request) << path;
  }
  EXPECT_TRUE(wait_outbox_rows(0));
}

}  // namespace

}  // namespace velmor::sync
