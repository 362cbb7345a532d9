// One game's sequence of unsent edits on a store of its own: rows in edit order, sends one
// at a time in that order whatever the connection, deletes in send order, and what is left
// kept when the sequence goes. Refusals are planted with triggers on the outbox table.
#include "sync/edit_sequence.hpp"

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/timing.hpp"
#include "support/temp_dir.hpp"

namespace velmor::sync {
namespace {

using Kind = EditSequence::Connection::Next::Kind;

class EditSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ScopedEnv data("XDG_DATA_HOME", (dir_ / "data").c_str());
    auto opened = store::open_state_store();
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_ = *opened;
    ASSERT_EQ(sqlite3_open((dir_ / "data" / "Velmor" / "sync" / "state.db").c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 20000);
    edits_ = std::make_shared<EditSequence>(store_, "42");
  }
  void TearDown() override {
    lift();
    edits_.reset();
    sqlite3_close(db_);
  }

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
      sqlite3_free(error);
    }
  }
  // Refuses inserts (or deletes) of the rows whose path is `path`, as a full disk would.
  void refuse(const std::string& event, const std::string& path) {
    const std::string which = event == "INSERT" ? "NEW" : "OLD";
    exec("DROP TRIGGER IF EXISTS refuse_" + event + "; CREATE TRIGGER refuse_" + event + " BEFORE " + event +
         " ON outbox WHEN " + which + ".path = '" + path +
         "' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  }
  void lift() { exec("DROP TRIGGER IF EXISTS refuse_INSERT; DROP TRIGGER IF EXISTS refuse_DELETE;"); }

  static std::shared_ptr<const ClientMessage> put(const std::string& path, const std::string& content) {
    return std::make_shared<const ClientMessage>(PutFile{"web-" + content, path, content, Encoding::Utf8, std::nullopt});
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto read = store_->read_outbox("42", -1);
    for (auto& r : *read) out.emplace_back(r.content_blob->begin(), r.content_blob->end());
    return out;
  }
  // Does the store work the connection asks for, until it gives something else.
  EditSequence::Connection::Next next(EditSequence::Connection& c, EditSequence* seq = nullptr) {
    if (!seq) seq = edits_.get();
    bool wrote = false;
    for (;;) {
      const auto n = c.take();
      switch (n.kind) {
        case Kind::none:
          // What the chores task would do: the rows the next edit waits for.
          if (wrote) return n;
          wrote = true;
          (void)seq->write_rows(nullptr);
          continue;
        case Kind::read:
          c.read();
          continue;
        case Kind::load:
          c.load();
          continue;
        case Kind::replay_over:
          continue;
        default:
          return n;
      }
    }
  }
  // Sends what the connection gives until it has nothing: the contents (request ids for
  // rows of earlier runs), in order, each answered by the service unless `answer` is off.
  // `fail` ends the connection at that content, unsent.
  std::vector<std::string> drain(EditSequence::Connection& c, const std::string& fail = "", bool answer = true,
                                 EditSequence* seq = nullptr) {
    std::vector<std::string> sent;
    for (;;) {
      const auto n = next(c, seq);
      if (n.kind != Kind::send) {
        (void)(seq ? seq : edits_.get())->run_chores();
        return sent;
      }
      const auto& p = std::get<PutFile>(*n.message);
      const std::string name = n.replayed ? p.request_id : p.content;
      const std::string request_id = p.request_id;
      if (name == fail) {
        c.settle(Settled::unsent);
        return sent;
      }
      sent.push_back(name);
      c.settle(Settled::sent);
      if (answer) c.answered(request_id);
    }
  }

  testing::TempDir dir_;
  std::shared_ptr<store::StateStore> store_;
  sqlite3* db_ = nullptr;
  std::shared_ptr<EditSequence> edits_;
};

// With no session an edit is accepted only with its row; once one is refused, every later
// edit of a session waits without a row behind it, and the next pass writes them in order.
TEST_F(EditSequenceTest, RowsAreWrittenInEditOrderAndARefusalHoldsTheLaterOnes) {
  const std::uint64_t s = edits_->attach();
  refuse("INSERT", "a");
  auto v1 = edits_->append(put("a", "v1"), s);
  auto v2 = edits_->append(put("b", "v2"), s);
  EXPECT_TRUE(edits_->write_rows(v2).ok());  // accepted with a session, held in memory
  EXPECT_TRUE(v1->safe() && v2->safe());
  EXPECT_TRUE(rows().empty());

  // With no session: refused behind the held one, and never accepted.
  edits_->detach(s);
  auto v3 = edits_->append(put("c", "v3"), 0);
  EXPECT_EQ(edits_->write_rows(v3).error(), "database or disk is full");

  const Unkept unkept = edits_->keep_all();
  EXPECT_EQ(unkept.count, 2u);
  EXPECT_EQ(unkept_text(unkept),
            "Sync stopped, but 2 unsent edits could not be written to the outbox; they are kept until sync starts "
            "again: database or disk is full");
  lift();
  auto v4 = edits_->append(put("d", "v4"), 0);
  EXPECT_TRUE(edits_->write_rows(v4).ok());
  EXPECT_EQ(rows(), (std::vector<std::string>{"v1", "v2", "v4"}));

  // The next session sends them under their callers' ids, and each row goes once sent.
  auto c = edits_->connect(edits_->attach());
  EXPECT_EQ(drain(*c), (std::vector<std::string>{"v1", "v2", "v4"}));
  EXPECT_TRUE(rows().empty());
}

// Rows of earlier runs go first, in id order and across batches; this run's own rows are
// not among them, and a send that fails goes first again on the next connection.
TEST_F(EditSequenceTest, AConnectionSendsEveryEarlierRowThenTheEditsFromTheOldest) {
  std::vector<std::string> earlier;
  for (int i = 0; i < 2 * OUTBOX_REPLAY_LIMIT + 3; ++i) {
    auto id = store_->enqueue_outbox("42", "put", "p" + std::to_string(i), std::string("utf-8"),
                                     store::Bytes{'x'}, std::nullopt);
    ASSERT_TRUE(id.ok());
    earlier.push_back("outbox-" + std::to_string(*id));
  }
  auto mine = edits_->append(put("p0", "mine"), 0);
  ASSERT_TRUE(edits_->write_rows(mine).ok());

  const std::uint64_t s = edits_->attach();
  auto first = edits_->connect(s);
  std::vector<std::string> got = drain(*first, earlier[300]);
  EXPECT_EQ(got, std::vector<std::string>(earlier.begin(), earlier.begin() + 300));
  first.reset();

  auto second = edits_->connect(s);
  got = drain(*second);
  std::vector<std::string> expected(earlier.begin() + 300, earlier.end());
  expected.push_back("mine");
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(rows().empty());
}

// A sent row is deleted only after the rows sent before it, so a replay after a crash
// sends the newer edits after an older one it sends again; while one stays, a newer edit
// of its path is sent only once it has its own row.
TEST_F(EditSequenceTest, ASentRowStaysWhileAnOlderSentRowCannotBeDeleted) {
  const std::uint64_t s = edits_->attach();
  for (const char* v : {"v1", "v2"}) ASSERT_TRUE(edits_->write_rows(edits_->append(put("a", v), 0)).ok());
  refuse("DELETE", "a");
  auto c = edits_->connect(s);
  EXPECT_EQ(drain(*c), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(rows(), (std::vector<std::string>{"v1", "v2"}));

  auto v3 = edits_->append(put("a", "v3"), s);
  EXPECT_EQ(drain(*c), (std::vector<std::string>{"v3"}));
  EXPECT_EQ(rows(), (std::vector<std::string>{"v1", "v2", "v3"}));  // v3 went with its row

  lift();
  EXPECT_EQ(edits_->keep_all().count, 0u);
  EXPECT_TRUE(rows().empty());
}

// One send of the game at a time: a new connection waits for an earlier one's send, then
// goes on as if it failed once the bound has passed.
TEST_F(EditSequenceTest, ANewConnectionWaitsForAnOlderConnectionsSend) {
  rt::ScopedTimeScale fast{0.01};
  struct Case {
    const char* name;
    std::optional<Settled> how;
    std::vector<std::string> next_sends;
  };
  const std::vector<Case> cases = {
      // Out on a connection that was replaced: no answer to it is read, so it goes again.
      {"got out", Settled::sent, {"v1", "v2"}},
      {"failed", Settled::unsent, {"v1", "v2"}},
      {"never ends", std::nullopt, {"v1", "v2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seq = std::make_shared<EditSequence>(store_, "7");
    const std::uint64_t a = seq->attach();
    seq->append(put("a", "v1"), a);
    seq->append(put("a", "v2"), a);
    auto o = seq->connect(a);
    ASSERT_EQ(next(*o, seq.get()).kind, Kind::send);
    auto n = seq->connect(seq->attach());
    EXPECT_EQ(n->take().kind, Kind::none);
    if (c.how) o->settle(*c.how);
    if (!c.how) {
      const auto until = *n->deadline();
      while (rt::Clock::now() < until) std::this_thread::yield();
    }
    EXPECT_EQ(drain(*n, "", true, seq.get()), c.next_sends);
    if (c.how) continue;
    // The old send ends late: it changes nothing now.
    o->settle(Settled::sent);
    EXPECT_TRUE(drain(*n, "", true, seq.get()).empty());
  }
}

// Edits queued behind a live one go in the same write: taken beside it up to an edit of a
// path already taken (that one waits for the older one to be out) or past the bytes asked
// for, and settled in turn. What did not get out goes first again, in edit order, and an
// answer read before its settle holds as for one taken alone.
TEST_F(EditSequenceTest, EditsTakenForOneWriteStopAtAPathTakenAndSettleInTurn) {
  struct Case {
    const char* name;
    std::size_t got_out;              // of the three taken
    std::vector<std::string> resent;  // on the next connection
  };
  const std::vector<Case> cases = {
      {"all got out, v2 answered before its settle", 3, {"v1", "v3", "v4", "v5"}},
      {"the write failed after the first", 1, {"v1", "v2", "v3", "v4", "v5"}},
      {"none got out", 0, {"v1", "v2", "v3", "v4", "v5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seq = std::make_shared<EditSequence>(store_, "42");
    const std::uint64_t s = seq->attach();
    auto conn = seq->connect(s);
    ASSERT_NE(next(*conn, seq.get()).kind, Kind::send);  // the replay is over: live
    seq->append(put("a", "v1"), s);
    seq->append(put("b", "v2"), s);
    seq->append(put("c", "v3"), s);
    seq->append(put("a", "v4"), s);
    seq->append(put("d", "v5"), s);
    const auto first = conn->take();
    ASSERT_EQ(first.kind, Kind::send);
    EXPECT_EQ(std::get<PutFile>(*first.message).content, "v1");
    EXPECT_EQ(conn->take_more(1).kind, Kind::none) << "more than the bytes asked for";
    std::vector<std::string> taken;
    for (auto more = conn->take_more(1024); more.kind == Kind::send; more = conn->take_more(1024))
      taken.push_back(std::get<PutFile>(*more.message).content);
    EXPECT_EQ(taken, (std::vector<std::string>{"v2", "v3"}));
    EXPECT_EQ(conn->take().kind, Kind::none) << "a take while a write is under way";
    if (c.got_out >= 2) conn->answered("web-v2");  // read before its send was seen to end
    for (std::size_t i = 0; i < 3; ++i) conn->settle(i < c.got_out ? Settled::sent : Settled::unsent);
    if (c.got_out == 3) {
      // Now that v1 is out, v4 goes, behind its row.
      const auto n = next(*conn, seq.get());
      ASSERT_EQ(n.kind, Kind::send);
      EXPECT_EQ(std::get<PutFile>(*n.message).content, "v4");
      conn->settle(Settled::unsent);
    }
    conn.reset();
    auto again = seq->connect(s);
    EXPECT_EQ(drain(*again, "", true, seq.get()), c.resent);
    again.reset();
    seq->detach(s);
    EXPECT_TRUE(rows().empty());
  }
}

// What is left when the sequence goes gets its rows, behind those already written.
TEST_F(EditSequenceTest, WhatIsLeftAtTheEndGetsItsRowsInOrder) {
  const std::uint64_t s = edits_->attach();
  ASSERT_TRUE(edits_->write_rows(edits_->append(put("a", "v1"), 0)).ok());
  edits_->append(put("a", "v2"), s);
  edits_->append(put("b", "v3"), s);
  auto c = edits_->connect(s);
  c->set_live(true);
  ASSERT_EQ(next(*c).kind, Kind::send);  // v1, under way when the program ends
  c.reset();
  edits_.reset();
  EXPECT_EQ(rows(), (std::vector<std::string>{"v1", "v2", "v3"}));
}

// The service's answer is what lets an edit go: one that went out unanswered when its
// connection ended goes first again on the next, with a row from then on, and an answered
// row waits for every older one before it is deleted.
TEST_F(EditSequenceTest, AnEditTheServiceDidNotAnswerGoesAgainOnTheNextConnection) {
  struct Case {
    const char* name;
    std::vector<std::string> answered;  // of v1, v2, v3 sent on the first connection
    std::vector<std::string> rows_between;
    std::vector<std::string> resent;
  };
  const std::vector<Case> cases = {
      {"none answered", {}, {"v1", "v2", "v3"}, {"v1", "v2", "v3"}},
      {"the oldest answered", {"v1"}, {"v2", "v3"}, {"v2", "v3"}},
      // v2's row waits for v1's answer, so that a replay sends it after v1.
      {"a newer one answered first", {"v2"}, {"v1", "v2", "v3"}, {"v1", "v3"}},
      {"all answered", {"v1", "v2", "v3"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seq = std::make_shared<EditSequence>(store_, "42");
    const std::uint64_t s = seq->attach();
    for (const char* v : {"v1", "v2", "v3"}) seq->append(put(std::string("p") + v, v), s);
    auto conn = seq->connect(s);
    std::vector<std::string> sent;
    for (auto n = next(*conn, seq.get()); n.kind == Kind::send; n = next(*conn, seq.get())) {
      sent.push_back(std::get<PutFile>(*n.message).content);
      conn->settle(Settled::sent);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"v1", "v2", "v3"}));
    EXPECT_EQ(rows(), (std::vector<std::string>{"v1", "v2", "v3"}));  // every edit gets its row
    for (const auto& v : c.answered) conn->answered("web-" + v);
    conn.reset();
    (void)seq->run_chores();
    EXPECT_EQ(rows(), c.rows_between);

    auto again = seq->connect(s);
    sent = drain(*again, "", true, seq.get());
    EXPECT_EQ(sent, c.resent);
    EXPECT_TRUE(rows().empty());
  }
}

// The service's answers are read beside the sends, so one may come before its send was seen
// to end: the edit is received all the same, its row goes, and it is not sent again.
TEST_F(EditSequenceTest, AnAnswerReadBeforeItsSendEndsSettlesTheEdit) {
  enum class From { queue, row, earlier_run };
  const std::vector<std::pair<const char*, From>> cases = {
      {"queued with no row", From::queue}, {"with its row", From::row}, {"an earlier run's row", From::earlier_run}};
  for (const auto& [name, from] : cases) {
    SCOPED_TRACE(name);
    if (from == From::earlier_run) ASSERT_TRUE(store_local_change(*store_, "42", *put("a", "v1")).ok());
    auto seq = std::make_shared<EditSequence>(store_, "42");
    const std::uint64_t s = seq->attach();
    if (from == From::row) ASSERT_TRUE(seq->write_rows(seq->append(put("a", "v1"), 0)).ok());
    if (from == From::queue) seq->append(put("a", "v1"), s);
    auto conn = seq->connect(s);
    const auto n = next(*conn, seq.get());
    ASSERT_EQ(n.kind, Kind::send);
    const std::string id = std::get<PutFile>(*n.message).request_id;
    conn->answered(id);
    conn->settle(Settled::sent);
    (void)seq->run_chores();
    EXPECT_TRUE(rows().empty());
    conn.reset();

    auto again = seq->connect(s);
    EXPECT_NE(next(*again, seq.get()).kind, Kind::send) << "an answered edit went again";
    again.reset();
    seq->detach(s);
  }
}

// Rows are deleted in order once answered: a newer answered row stays while an older one
// waits for its answer, so that a replay after a crash sends the newer after the older.
TEST_F(EditSequenceTest, AnAnsweredRowWaitsForTheOlderOnesAnswer) {
  for (const char* v : {"v1", "v2"}) ASSERT_TRUE(edits_->write_rows(edits_->append(put(v, v), 0)).ok());
  const std::uint64_t s = edits_->attach();
  auto c = edits_->connect(s);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(next(*c).kind, Kind::send);
    c->settle(Settled::sent);
  }
  c->answered("web-v2");
  (void)edits_->run_chores();
  EXPECT_EQ(rows(), (std::vector<std::string>{"v1", "v2"}));
  // A newer edit of an unanswered one's path goes out only with its own row meanwhile.
  auto v3 = edits_->append(put("v1", "v3"), s);
  ASSERT_EQ(next(*c).kind, Kind::send);
  EXPECT_TRUE(v3->row().has_value());
  c->settle(Settled::sent);
  c->answered("web-v1");
  (void)edits_->run_chores();
  EXPECT_EQ(rows(), (std::vector<std::string>{"v3"}));
}

// The service acked a newer edit of a path but not an older one sent before it on that
// connection: the older one is superseded and never goes again, so the older content cannot
// follow the newer. A "conflict" for the newer one supersedes nothing.
TEST_F(EditSequenceTest, AnOlderEditIsNeverSentAfterANewerOneOfItsPathWasAcked) {
  enum class Older { live, earlier_run };
  enum class End { reset, stop_and_start };
  struct Case {
    const char* name;
    Older older;
    End end;
    bool acked;  // the newer one's answer: "ack", else "conflict"
    std::vector<std::string> resent;
  };
  const std::vector<Case> cases = {
      {"live sends, a reset", Older::live, End::reset, true, {}},
      {"an earlier run's row, a reset", Older::earlier_run, End::reset, true, {}},
      {"live sends, a stop and a start", Older::live, End::stop_and_start, true, {}},
      {"the newer one answered with a conflict", Older::live, End::reset, false, {"v1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("p-") + c.name;
    if (c.older == Older::earlier_run) ASSERT_TRUE(store_local_change(*store_, "42", *put(path, "v1")).ok());
    auto seq = std::make_shared<EditSequence>(store_, "42");
    std::uint64_t s = seq->attach();
    if (c.older == Older::live) seq->append(put(path, "v1"), s);
    seq->append(put(path, "v2"), s);
    auto conn = seq->connect(s);
    std::vector<std::string> sent;
    for (auto n = next(*conn, seq.get()); n.kind == Kind::send; n = next(*conn, seq.get())) {
      sent.push_back(std::get<PutFile>(*n.message).content);
      conn->settle(Settled::sent);
    }
    ASSERT_EQ(sent, (std::vector<std::string>{"v1", "v2"}));
    conn->answered("web-v2", c.acked);  // v1's answer is lost with the connection
    conn.reset();
    if (c.end == End::stop_and_start) {
      seq->detach(s);
      (void)seq->keep_all();
      s = seq->attach();
    }
    auto again = seq->connect(s);
    sent = drain(*again, "", true, seq.get());
    EXPECT_EQ(sent, c.resent) << "an older edit went after the newer one the service acked";
    EXPECT_TRUE(rows().empty());
    again.reset();
    seq->detach(s);
  }
}

// An edit the service has left unanswered for long while it answers later ones ends the
// connection: it goes again on the next one rather than counting as received.
TEST_F(EditSequenceTest, AnEditLeftUnansweredWhileLaterOnesAreAnsweredEndsTheConnection) {
  rt::ScopedTimeScale fast{0.001};
  const std::uint64_t s = edits_->attach();
  edits_->append(put("a", "v1"), s);
  edits_->append(put("b", "v2"), s);
  auto c = edits_->connect(s);
  ASSERT_EQ(drain(*c, "", false), (std::vector<std::string>{"v1", "v2"}));
  const auto until = rt::Clock::now() + rt::scaled(kAnswerWait);
  while (rt::Clock::now() <= until) std::this_thread::yield();
  c->answered("web-v2");
  EXPECT_EQ(c->take().kind, Kind::finished);
  c.reset();
  auto again = edits_->connect(s);
  EXPECT_EQ(drain(*again), std::vector<std::string>{"v1"});
  EXPECT_TRUE(rows().empty());
}

// The end of the replay is an event the connection gives once; asking whether it is ready
// changes nothing, however often it is asked.
TEST_F(EditSequenceTest, TheReplaysEndIsGivenOnceAndAskingChangesNothing) {
  ASSERT_TRUE(store_->enqueue_outbox("42", "put", "a", std::string("utf-8"), store::Bytes{'x'}, std::nullopt).ok());
  auto c = edits_->connect(edits_->attach());
  const auto n = next(*c);
  ASSERT_EQ(n.kind, Kind::send);
  ASSERT_TRUE(n.replayed);
  c->settle(Settled::sent);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(c->ready());
    EXPECT_TRUE(c->replaying());
  }
  EXPECT_EQ(c->take().kind, Kind::replay_over);
  EXPECT_FALSE(c->replaying());
  EXPECT_FALSE(c->ready());
  EXPECT_EQ(c->take().kind, Kind::none);
}

// A row of an earlier run whose send failed comes whole again if its connection goes on,
// as a message or as its frame text: taking it lets go of its bytes.
TEST_F(EditSequenceTest, AnEarlierRowWhoseSendFailedComesWholeAgain) {
  for (const bool as_text : {false, true}) {
    SCOPED_TRACE(as_text ? "as text" : "as a message");
    auto seq = std::make_shared<EditSequence>(store_, as_text ? "8" : "9");
    for (const char* v : {"v1", "v2"})
      ASSERT_TRUE(store_->enqueue_outbox(seq->game_id(), "put", "a", std::string("utf-8"),
                                         store::Bytes(v, v + 2), std::nullopt)
                      .ok());
    auto c = seq->connect(seq->attach());
    std::string buffer;
    auto content_of = [&](const EditSequence::Connection::Next& n) -> std::string {
      if (!as_text) return std::get<PutFile>(*n.message).content;
      const auto at = n.text->find(R"("content":")");
      return at == std::string::npos ? *n.text : n.text->substr(at + 11, 2);
    };
    std::vector<std::string> sent;
    for (int round = 0; round < 2; ++round) {
      for (;;) {
        auto n = c->take(as_text ? &buffer : nullptr);
        if (n.kind == Kind::read) {
          c->read();
          continue;
        }
        if (n.kind != Kind::send) break;
        ASSERT_EQ(n.text != nullptr, as_text);
        sent.push_back(content_of(n));
        c->settle(round == 0 ? Settled::unsent : Settled::sent);
        if (round == 0) break;
      }
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"v1", "v1", "v2"}));
  }
}

}  // namespace
}  // namespace velmor::sync
