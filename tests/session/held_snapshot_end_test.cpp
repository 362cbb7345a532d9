// Another program holds the state database locked while a session replays the rows of an
// earlier run, so the replay cannot end. The service's snapshot ends meanwhile, and it
// sends more: the web client gets the end only after the replay, and every message in the
// order the service sent it. When the connection ends before the replay, the end and what
// followed it go with the connection: the next one brings its own snapshot, and the edits
// answered behind the end go again.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "outbox_run.hpp"

namespace velmor::sync {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRefusedRead = "[sync] drain_outbox failed: ";

class HeldSnapshotEndTest : public OutboxRun {
 protected:
  void SetUp() override {
    OutboxRun::SetUp();
    // A snapshot, then news of the agent, for every subscription; each edit acked.
    testing::fake::WsAnswers answers;
    answers.to_subscribe = snapshot_of_one_file();
    answers.to_subscribe.emplace_back(R"({"type":"agent_state","state":"generating"})");
    answers.ack_edits = true;
    server_.answer(answers);
    // The big rows are only counted.
    server_.keep_payload_bytes(4096);
  }

  // What the web client got from its `from`th event on, by name: the connection's events,
  // the snapshot's, the agent's, and a run of acks as "ack*n".
  std::string seen(std::size_t from) const {
    static const std::vector<std::string_view> shown = {"connected",         "disconnected", "snapshot_start",
                                                        "snapshot_entry",    "agent_state",  "ack",
                                                        "snapshot_complete"};
    const std::vector<TimedSink::Event> events = sink_.events();
    std::string out;
    std::size_t acks = 0;
    auto add = [&](std::string_view name) {
      if (acks > 0) out.append(out.empty() ? "" : " ").append("ack*" + std::to_string(std::exchange(acks, 0)));
      if (!name.empty()) out.append(out.empty() ? "" : " ").append(name);
    };
    for (std::size_t i = from; i < events.size(); ++i) {
      std::string_view name = events[i].name;
      if (!name.starts_with("sync://")) continue;
      name.remove_prefix(7);
      if (std::find(shown.begin(), shown.end(), name) == shown.end()) continue;
      if (name == "ack") {
        ++acks;
      } else {
        add(name);
      }
    }
    add({});
    return out;
  }
  std::size_t count(std::size_t from, std::string_view name) const {
    const std::vector<TimedSink::Event> events = sink_.events();
    std::size_t n = 0;
    for (std::size_t i = from; i < events.size(); ++i) n += events[i].name == name;
    return n;
  }
  // The replay's read was refused (the store's busy timeout ran out).
  bool wait_refused_read() const {
    return server_.wait_until([&] { return cap_.contains(log::Level::Warn, kRefusedRead); }, 60s);
  }
  bool wait_disconnected(std::size_t from) const {
    return server_.wait_until([&] { return count(from, "sync://disconnected") > 0; }, 60s);
  }
};

// One earlier row, every read of the replay refused until the lock goes; the replay ends
// on its connection, or the service resets that connection first.
TEST_F(HeldSnapshotEndTest, TheSnapshotsEndAndWhatFollowsItReachTheWebClientAfterTheReplayInOrder) {
  struct Case {
    const char* name;
    bool reset_first;
    const char* seen;
  };
  const std::vector<Case> cases = {
      {"the replay ends", false, "connected snapshot_start snapshot_entry snapshot_complete agent_state ack*1"},
      {"the connection is reset first", true,
       "connected snapshot_start snapshot_entry disconnected "
       "connected snapshot_start snapshot_entry snapshot_complete agent_state ack*1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    rows_of_an_earlier_run(1, "earlier" + std::to_string(i) + "-");
    cap_.clear();
    const std::size_t from = sink_.events().size();
    const std::size_t conn = server_.connections();
    {
      ExclusiveLock lock(state_db());
      ASSERT_TRUE(start(server_.ws_url()).ok());
      ASSERT_TRUE(wait_refused_read());
      // The snapshot ended long ago, and the agent's news came after it.
      EXPECT_EQ(seen(from), "connected snapshot_start snapshot_entry");
      if (c.reset_first) {
        server_.reset(conn);
        ASSERT_TRUE(wait_disconnected(from));
      }
    }
    // Its snapshot, its row's ack and the agent's news: all the last connection sent.
    EXPECT_TRUE(server_.wait_until(
        [&] {
          return count(from, "sync://snapshot_complete") > 0 && count(from, "sync://agent_state") > 0 &&
                 count(from, "sync://ack") > 0;
        },
        60s));
    EXPECT_EQ(seen(from), c.seen);
    EXPECT_TRUE(wait_outbox_rows(0)) << outbox_rows() << " rows left";
    EXPECT_TRUE(stop().ok());
  }
}

// The service read and acked the replay's first batch, behind its snapshot's end, while the
// read of the next batch is refused; then it resets the connection. Those acks count for
// nothing: the rows go again on the next connection, whose acks reach the web client after
// its own snapshot.
TEST_F(HeldSnapshotEndTest, AcksBehindAHeldEndGoWithTheConnectionAndTheirEditsGoAgain) {
  // A batch and one more, more than the loopback's buffers hold: a service that reads
  // nothing holds the replay inside its first batch.
  constexpr std::size_t kRows = static_cast<std::size_t>(OUTBOX_REPLAY_LIMIT) + 1;
  rows_of_an_earlier_run(kRows, "row-", 128u << 10);
  cap_.clear();
  const std::size_t from = sink_.events().size();
  const std::size_t conn = server_.connections();
  testing::fake::WsAttempt reads_nothing;
  reads_nothing.stall = true;
  server_.script(reads_nothing);
  {
    ASSERT_TRUE(start(server_.ws_url()).ok());
    // The first batch was read: a row waits in the socket, behind the subscription.
    ASSERT_TRUE(server_.wait_until([&] { return server_.unread_bytes(conn) > 4096; }, 60s));
    ExclusiveLock lock(state_db());
    server_.pause_reading(conn, false);
    ASSERT_TRUE(wait_refused_read());
    EXPECT_GT(puts_on(conn), 0u) << "rows read and acked";
    EXPECT_EQ(seen(from), "connected snapshot_start snapshot_entry");
    server_.reset(conn);
    ASSERT_TRUE(wait_disconnected(from));
  }
  EXPECT_TRUE(server_.wait_until(
      [&] {
        return count(from, "sync://snapshot_complete") > 0 && count(from, "sync://agent_state") > 0 &&
               count(from, "sync://ack") >= kRows;
      },
      120s));
  EXPECT_EQ(seen(from), "connected snapshot_start snapshot_entry disconnected connected snapshot_start "
                        "snapshot_entry snapshot_complete agent_state ack*" + std::to_string(kRows));
  EXPECT_EQ(puts_on(conn + 1), kRows) << "every row goes again";
  EXPECT_TRUE(wait_outbox_rows(0)) << outbox_rows() << " rows left";
}

}  // namespace
}  // namespace velmor::sync
