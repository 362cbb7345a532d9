// Edits of one path reach the service in the order they were made, whatever the store
// refuses for a moment: the last put of the path that the service receives is the newest
// content, and no edit it has received comes again after a newer one. The failures are
// planted with triggers on the outbox table, from a database connection of the test's own.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outbox_run.hpp"

namespace velmor::sync {
namespace {

using namespace std::chrono_literals;

class OutboxOrderTest : public OutboxRun {
 protected:
  // A registered session of the game whose task the test plays with the returned ends.
  SessionEnds played_session() {
    auto shared = std::make_shared<SessionShared>("42", "Game", dir_.path(), known_, server_.ws_url(),
                                                  mirror::EngineKind::Godot);
    SessionEnds ends = mgr_->new_session_ends(shared);
    EXPECT_TRUE(run(mgr_->register_session("42", std::move(ends.handle))).ok());
    return ends;
  }
  // v1 then v2 of `path` edited with no session, then sent by a new one, which cannot
  // delete v1's row: v2's stays behind it.
  void replay_leaving_v1s_row(const std::string& path) {
    edit(path, "v1");
    edit(path, "v2");
    fault_->refuse_deletes(row_is(path, "v1", "OLD"));
    ASSERT_TRUE(start(server_.ws_url()).ok());
    ASSERT_TRUE(server_.wait_until([&] { return puts(path).size() == 2; }, 30s));
    // Both answered: neither goes again, though v1's row stays and v2's waits behind it.
    ASSERT_TRUE(wait_acks(path, 2));
    ASSERT_TRUE(wait_outbox_rows(2));
  }
  // Once everything queued so far has gone: the service received exactly `expected` of
  // `path`, and nothing is left in the outbox. Then the session stops.
  void expect_received_then_stop(const std::string& path, const std::vector<std::string>& expected) {
    sync_point("after-" + path);
    EXPECT_EQ(puts(path), expected);
    expect_newest_last(puts(path), expected.back());
    EXPECT_TRUE(wait_outbox_rows(0));
    EXPECT_TRUE(stop().ok());
  }
};

// An edit queued while the session cannot connect whose outbox row the store refuses,
// then a newer edit of the same path: the newer one gets no row ahead of it, whether the
// store is back at the newer edit, at the stop, or only after the stop (which then says
// it holds both, and the next start sends them).
TEST_F(OutboxOrderTest, ARefusedRowKeepsItsPlaceAheadOfNewerEdits) {
  enum class Lifted { before_v2, before_stop, after_stop };
  struct Case {
    const char* name;
    bool only_v1;  // else every row
    Lifted lifted;
    std::size_t unkept;
  };
  const std::vector<Case> cases = {
      {"refused for a moment", false, Lifted::before_v2, 0},
      {"v1 refused until just before the stop", true, Lifted::before_stop, 0},
      {"v1 refused through the stop", true, Lifted::after_stop, 2},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "x" + std::to_string(i) + ".txt";
    start_disconnected();
    fault_->refuse_inserts(c.only_v1 ? row_is(path, "v1", "NEW") : "1");
    edit(path, "v1");
    if (c.lifted == Lifted::before_v2) fault_->lift();
    edit(path, "v2");
    if (c.lifted == Lifted::before_stop) fault_->lift();
    const Status stopped = stop();
    fault_->lift();
    if (c.unkept == 0) {
      EXPECT_TRUE(stopped.ok()) << stopped.error();
    } else {
      EXPECT_EQ(stopped.ok() ? "" : stopped.error(), unkept(c.unkept));
    }

    ASSERT_TRUE(start(server_.ws_url()).ok());
    expect_received_then_stop(path, {"v1", "v2"});
  }
}

// A session whose task ended by itself holds the edit whose row the store refused. A
// newer edit finds its queue closed and gets no row ahead of the held one: it is kept
// behind it once the store is back, and refused to its caller while it is not.
TEST_F(OutboxOrderTest, AnEditAfterTheSessionEndedGetsNoRowAheadOfAHeldOne) {
  struct Case {
    const char* name;
    bool back_for_v2;
    std::vector<std::string> sent_next;
  };
  const std::vector<Case> cases = {
      {"the store is back for the newer edit", true, {"v1", "v2"}},
      {"the store still refuses the older one", false, {"v1"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "u" + std::to_string(i) + ".txt";
    SessionEnds ended = played_session();
    fault_->refuse_inserts(row_is(path, "v1", "NEW"));
    edit(path, "v1");
    ended.inbox = SessionInbox{};
    if (c.back_for_v2) fault_->lift();
    const Status kept = run(mgr_->send_or_enqueue("42", PutFile{"web-v2", path, "v2", Encoding::Utf8, std::nullopt}));
    if (c.back_for_v2) {
      EXPECT_TRUE(kept.ok()) << kept.error();
    } else {
      EXPECT_EQ(kept.ok() ? "" : kept.error(), kFull);
    }
    fault_->lift();

    // The store is back: the held edit gets its row as the start stops the ended session.
    const Status started = start(server_.ws_url());
    EXPECT_TRUE(started.ok()) << started.error();
    expect_received_then_stop(path, c.sent_next);
  }
}

// Both edits were sent, but deleting the older one's row failed: a new connection does not
// send it again, and the newer one's row stays behind it. The deletes are tried again
// before the next replay and at the stop.
TEST_F(OutboxOrderTest, ASentRowWhoseDeleteFailedIsNotSentAgain) {
  struct Case {
    const char* name;
    bool from_queue;  // else replayed from the outbox
    bool back_before_reconnect;
  };
  const std::vector<Case> cases = {
      {"sent from the queue", true, false},
      {"sent from the queue, store back before the reconnect", true, true},
      {"replayed", false, false},
      {"replayed, store back before the reconnect", false, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "y" + std::to_string(i) + ".txt";
    const std::size_t connected = sink_.named("sync://connected").size();
    if (c.from_queue) {
      start_disconnected();
      edit(path, "v1");
      edit(path, "v2");
      fault_->refuse_deletes(row_is(path, "v1", "OLD"));
      ASSERT_TRUE(run(mgr_->update_session_url("42", server_.ws_url())).ok());
      ASSERT_TRUE(server_.wait_until([&] { return puts(path).size() == 2; }, 30s));
      ASSERT_TRUE(wait_acks(path, 2));
      // v1's is still there, and so is v2's, so that a crash now replays v2 after v1.
      ASSERT_TRUE(wait_outbox_rows(2));
    } else {
      replay_leaving_v1s_row(path);
    }

    if (c.back_before_reconnect) fault_->lift();
    const std::size_t disconnected = sink_.named("sync://disconnected").size();
    server_.drop(server_.connections() - 1);
    ASSERT_TRUE(sink_.wait_for_count("sync://disconnected", disconnected + 1));
    ASSERT_TRUE(sink_.wait_for_count("sync://connected", connected + 2, 30s));
    sync_point("after-" + path);
    EXPECT_EQ(puts(path), (std::vector<std::string>{"v1", "v2"}));
    expect_newest_last(puts(path), "v2");
    EXPECT_EQ(outbox_rows(), c.back_before_reconnect ? 0u : 2u);

    fault_->lift();
    EXPECT_TRUE(stop().ok());
    EXPECT_EQ(outbox_rows(), 0u);
  }
}

// The same at a quit: what the first run sent, or kept in the outbox, reaches the service
// in edit order after the next run's start, and nothing it sent comes again.
TEST_F(OutboxOrderTest, AQuitKeepsTheEditOrderForTheNextRun) {
  struct Case {
    const char* name;
    bool refused_row;  // else a failed delete
  };
  const std::vector<Case> cases = {{"a refused row", true}, {"a failed delete", false}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "z" + std::to_string(i) + ".txt";
    if (c.refused_row) {
      start_disconnected();
      fault_->refuse_inserts(row_is(path, "v1", "NEW"));
      edit(path, "v1");
      edit(path, "v2");
    } else {
      replay_leaving_v1s_row(path);
    }
    fault_->lift();
    quit();

    open_run();
    ASSERT_NE(store_, nullptr);
    ASSERT_TRUE(start(server_.ws_url()).ok());
    expect_received_then_stop(path, {"v1", "v2"});
  }
}

// A stop while the older edit's send is under way and its row cannot be written: the stop
// counts it, and holds the newer edit behind it. The next session sends the older edit
// first, whether that send failed or got out (no answer to it is read once the session
// stopped, so it is not known to have arrived). The send may end before or
// after the next session starts; an edit made in between, with no session, gets its row
// behind theirs once the store is back.
TEST_F(OutboxOrderTest, AStopDuringTheSendOfAnEditWithoutARowKeepsItFirst) {
  // The next session's connection waits for the old send a whole bound: longer than the
  // test takes to end that send, even on a loaded machine.
  rt::ScopedTimeScale unscaled{1.0};
  struct Case {
    const char* name;
    std::optional<Settled> how;  // none: the old send does not end
    bool ends_after_start;
    bool edit_meanwhile;                 // v3, while the old send is under way
    std::vector<std::string> sent_next;  // what the next session sends
  };
  const std::vector<Case> cases = {
      {"the send fails", Settled::unsent, false, false, {"v1", "v2"}},
      {"the send fails after the next start", Settled::unsent, true, false, {"v1", "v2"}},
      {"the send got out", Settled::sent, false, false, {"v1", "v2"}},
      {"the send got out after the next start", Settled::sent, true, false, {"v1", "v2"}},
      {"the send fails while a newer edit waits", Settled::unsent, false, true, {"v1", "v2", "v3"}},
      {"the send got out while a newer edit waits", Settled::sent, false, true, {"v1", "v2", "v3"}},
      {"the send does not end while a newer edit waits", std::nullopt, false, true, {"v1", "v2", "v3"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "w" + std::to_string(i) + ".txt";
    const std::size_t conn = server_.connections();
    // The newest edit's answers so far: its answer in this case is the sign that every
    // edit of the case was answered (the outbox's being empty is not: an edit sent ahead
    // of its row has none yet).
    const std::string newest = R"("web-)" + c.sent_next.back() + R"(")";
    auto newest_acks = [&] {
      std::size_t n = 0;
      for (const auto& e : sink_.named("sync://ack")) n += e.payload.find(newest) != std::string::npos;
      return n;
    };
    const std::size_t acked_before = newest_acks();
    // The old session: it takes v1 and is sending it.
    SessionEnds old = played_session();
    fault_->refuse_inserts(row_is(path, "v1", "NEW"));
    edit(path, "v1");
    const ClientMessage* taken = old.inbox.take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(std::get<PutFile>(*taken).content, "v1");
    edit(path, "v2");

    const Status stopped = stop();
    EXPECT_EQ(stopped.ok() ? "" : stopped.error(), unkept(2));
    fault_->lift();
    std::future<Status> meanwhile;
    if (c.edit_meanwhile) {
      meanwhile = std::async(std::launch::async, [&] {
        return run(mgr_->send_or_enqueue("42", PutFile{"web-v3", path, "v3", Encoding::Utf8, std::nullopt}));
      });
    }
    if (c.how && !c.ends_after_start) old.inbox.settle(*c.how);
    if (c.edit_meanwhile) {
      // The store is back: the older edits get their rows first, and so does it.
      const Status kept = meanwhile.get();
      EXPECT_TRUE(kept.ok()) << kept.error();
    }
    ASSERT_TRUE(start(server_.ws_url()).ok());
    if (c.how && c.ends_after_start) {
      ASSERT_TRUE(server_.wait_until([&] { return server_.connections() > conn && server_.frame_count(conn) > 0; }));
      old.inbox.settle(*c.how);
    }
    sync_point("after-" + path);
    EXPECT_EQ(puts(path), c.sent_next);
    std::vector<std::string> got = puts(path);
    if (c.how == Settled::sent) got.insert(got.begin(), "v1");  // on the old connection
    expect_newest_last(got, c.sent_next.back());
    EXPECT_TRUE(server_.wait_until([&] { return newest_acks() > acked_before; }, 30s));
    old = SessionEnds{};
    EXPECT_TRUE(wait_outbox_rows(0));
    EXPECT_TRUE(stop().ok());
  }
}

}  // namespace
}  // namespace velmor::sync
