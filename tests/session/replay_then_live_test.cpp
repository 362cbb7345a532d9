// A start that finds rows of an earlier run replays them and then serves the connection as
// any other: what the service sends reaches the web client and keep-alive Pings go, with no
// further call of the program. Earlier rows are left by a quit with unsent edits, offline
// edits before a quit, or a kill mid-replay; nothing of this run need be waiting as the
// last of them goes out.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outbox_run.hpp"

namespace velmor::sync {
namespace {

using namespace std::chrono_literals;

// Long enough to tell a session that serves nothing from a slow machine.
constexpr auto kServed = 20s;

class ReplayThenLiveTest : public OutboxRun {
 protected:
  void SetUp() override {
    OutboxRun::SetUp();
    // A service that answers the subscription with a snapshot, acks each edit, and a
    // moment later tells of the agent and of an error.
    testing::fake::WsAnswers answers;
    answers.to_subscribe = snapshot_of_one_file();
    answers.later_delay = std::chrono::duration_cast<std::chrono::milliseconds>(rt::scaled(3s));
    answers.later = {R"({"type":"agent_state","state":"generating"})",
                     R"({"type":"error","code":"later","message":"after the replay"})"};
    answers.ack_edits = true;
    server_.answer(answers);
    // The big rows are only counted: copying them whole at each look would slow the service.
    server_.keep_payload_bytes(4096);
  }

  // What a case left behind is not the next one's earlier run.
  void forget_rows() {
    quit();
    open_run();
    ASSERT_NE(store_, nullptr);
    ASSERT_TRUE(store_->delete_game_rows("42").ok());
  }

  std::size_t pings(std::size_t conn) const {
    std::size_t n = 0;
    for (auto& f : server_.received(conn)) n += f.op == WsOp::Ping;
    return n;
  }

  // What reached the web client and the service since `from`.
  struct Served {
    std::size_t snapshots = 0, acks = 0, agent_states = 0, errors = 0, pings = 0;
  };
  Served served(const Served& from, std::size_t conn) const {
    auto since = [&](const char* name, std::size_t before) { return sink_.named(name).size() - before; };
    std::size_t later_errors = 0;
    for (auto& e : sink_.named("sync://error"))
      later_errors += e.payload.find(R"("code":"later")") != std::string::npos;
    return {since("sync://snapshot_complete", from.snapshots), since("sync://ack", from.acks),
            since("sync://agent_state", from.agent_states), later_errors - from.errors, pings(conn)};
  }
  Served now() const { return served({}, server_.connections()); }
  // What a served connection shows: the snapshot, `acks` acks, the later messages, and
  // keep-alive Pings (two are enough).
  static std::string described(const Served& s) {
    return "snapshot_complete " + std::to_string(s.snapshots) + ", ack " + std::to_string(s.acks) + ", agent_state " +
           std::to_string(s.agent_states) + ", error " + std::to_string(s.errors) + ", Pings " +
           (s.pings >= 2 ? std::string("2 or more") : std::to_string(s.pings));
  }
  static std::string served_fully(std::size_t acks) { return described({1, acks, 1, 1, 2}); }
  // Waits until the connection is served as fully as that and `also` holds.
  template <class Also>
  std::string wait_served(const Served& from, std::size_t conn, std::size_t acks, Also also) const {
    (void)server_.wait_until([&] { return described(served(from, conn)) == served_fully(acks) && also(); }, kServed);
    return described(served(from, conn));
  }
};

// Nothing of this run waits when the last earlier row goes out: one row, or a count that
// does not end on a full batch; none at all is the case that always went live.
TEST_F(ReplayThenLiveTest, AfterTheEarlierRowsTheServiceIsServedWithNoFurtherCall) {
  struct Case {
    const char* name;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {"no earlier row", 0},
      {"one earlier row", 1},
      {"300 earlier rows", 300},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    rows_of_an_earlier_run(c.rows, "r" + std::to_string(i) + "-");
    const std::size_t conn = server_.connections();
    const Served before = now();
    ASSERT_TRUE(start(server_.ws_url()).ok());
    ASSERT_TRUE(server_.wait_until([&] { return puts_on(conn) == c.rows; }, 60s)) << puts_on(conn) << " rows came";

    EXPECT_EQ(wait_served(before, conn, c.rows, [&] { return outbox_rows() == 0; }), served_fully(c.rows));
    EXPECT_EQ(outbox_rows(), 0u);
    EXPECT_TRUE(stop().ok());
    forget_rows();
  }
  // The service's frames are all ones the session reads.
  EXPECT_FALSE(cap_.contains(log::Level::Warn, "[sync] inbound parse failed"));
}

// The store refused rows and deletes at a start with earlier rows: an edit of this run is
// held behind a replayed row whose delete failed. Once the store takes both again, the
// held edit goes and the connection is served, with no later edit. The edit is made before
// the session gets through, or while the replay is under way.
TEST_F(ReplayThenLiveTest, AnEditHeldBehindTheReplayGoesOnceTheStoreTakesRowsAgain) {
  struct Case {
    const char* name;
    std::size_t rows;
    std::size_t bytes;
    bool during_replay;  // else while the session cannot connect
  };
  const std::vector<Case> cases = {
      {"edited before the connection, 200 earlier rows", 200, 2, false},
      // More than the loopback's buffers hold: the replay is still sending when the
      // service stops reading for the edit.
      {"edited during the replay, 24 earlier rows of 1 MiB", 24, 1u << 20, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Of the path of an earlier row that stays undeleted: it may go only with its own row.
    const std::string held = "h" + std::to_string(i) + "-0.txt";
    rows_of_an_earlier_run(c.rows, "h" + std::to_string(i) + "-", c.bytes);
    // The held edit's sends (the fake keeps only the start of large rows).
    auto held_sent = [&] {
      std::vector<std::string> v = puts(held);
      std::erase_if(v, [](const std::string& p) { return p != "v1"; });
      return v;
    };
    fault_->refuse_inserts();
    fault_->refuse_deletes();
    const std::size_t conn = server_.connections();
    const Served before = now();
    if (c.during_replay) {
      ASSERT_TRUE(start(server_.ws_url()).ok());
      ASSERT_TRUE(server_.wait_until([&] { return puts_on(conn) >= 1; }, 60s));
      // Short of the time a send may move nothing.
      server_.pause_reading(conn, true);
      edit(held, "v1");
      server_.pause_reading(conn, false);
    } else {
      start_disconnected();
      edit(held, "v1");
      ASSERT_TRUE(run(mgr_->update_session_url("42", server_.ws_url())).ok());
    }
    ASSERT_TRUE(server_.wait_until([&] { return puts_on(conn) >= c.rows; }, 60s)) << puts_on(conn) << " rows came";
    EXPECT_TRUE(held_sent().empty()) << "sent before its row";
    fault_->lift();

    const std::string got =
        wait_served(before, conn, c.rows + 1, [&] { return !held_sent().empty() && outbox_rows() == 0; });
    EXPECT_EQ(held_sent(), std::vector<std::string>{"v1"}) << "the held edit";
    EXPECT_EQ(got, served_fully(c.rows + 1));
    EXPECT_EQ(outbox_rows(), 0u);
    EXPECT_TRUE(stop().ok());
    forget_rows();
  }
}

}  // namespace
}  // namespace velmor::sync
