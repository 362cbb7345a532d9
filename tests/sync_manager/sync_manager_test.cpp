#include "sync/sync_manager.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "support/held_store.hpp"


namespace velmor::sync {
namespace {

using namespace std::chrono_literals;

using store::Bytes;

PutFile put(std::string path, std::string content, Encoding enc = Encoding::Utf8,
            std::optional<std::string> expected = std::nullopt) {
  return PutFile{"r-" + path, std::move(path), std::move(content), enc, std::move(expected)};
}

using testing::HeldStore;

class SyncManagerTest : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::Task<T> t) {
    return runtime_.block_on(std::move(t));
  }
  std::vector<store::OutboxRow> outbox(const std::string& game = "42") {
    auto rows = store_->read_outbox(game, -1);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<store::OutboxRow>{};
  }
  std::vector<std::string> outbox_paths(const std::string& game = "42") {
    std::vector<std::string> out;
    for (auto& r : outbox(game)) out.push_back(r.op + ":" + r.path);
    return out;
  }
  // What the task takes and sends, and the service answers.
  std::optional<ClientMessage> next_sent(SessionInbox& inbox, const std::string& game = "42") {
    const ClientMessage* m = inbox.take();
    if (!m) return std::nullopt;
    ClientMessage copy = *m;
    inbox.settle(Settled::sent);
    if (const auto* p = std::get_if<PutFile>(&copy)) inbox.answered(p->request_id);
    if (const auto* d = std::get_if<DeleteFile>(&copy)) inbox.answered(d->request_id);
    (void)mgr_->edits_of(game)->run_chores();
    return copy;
  }
  // A session as start_session would register it; the caller holds the task's ends.
  SessionEnds start(const std::string& game, mirror::EngineKind kind = mirror::EngineKind::Godot,
                    const std::string& url = "ws://127.0.0.1:1/api/sync/42?token=t") {
    auto shared = std::make_shared<SessionShared>(game, "Game", "/tmp/mirror", known_, url, kind);
    SessionEnds ends = mgr_->new_session_ends(shared);
    (void)run(mgr_->register_session(game, std::move(ends.handle)));
    return ends;
  }
  // A registered session whose task has ended: the task's ends are gone.
  void start_ended(const std::string& game, mirror::EngineKind kind = mirror::EngineKind::Godot) {
    SessionEnds ends = start(game, kind);
  }

  rt::Runtime runtime_{rt::Runtime::Options{.workers = 4, .blocking_threads = 2}};
  std::shared_ptr<store::StateStore> store_ = *store::open_memory_store();
  watcher::KnownHashesRef known_ = std::make_shared<watcher::KnownHashes>();
  std::shared_ptr<SyncManager> mgr_ = new_sync_manager(store_);
};

// ---- edits as outbox rows -------------------------------------------------------------

TEST_F(SyncManagerTest, EditsBecomeOutboxRowsByEncoding) {
  struct Case {
    ClientMessage msg;
    std::string op;
    std::optional<std::string> encoding;
    std::optional<Bytes> blob;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {put("a.bin", "AP8=", Encoding::Base64), "put", "base64", Bytes{0x00, 0xFF}, std::nullopt},
      {put("b.txt", "", Encoding::Utf8), "put", "utf-8", Bytes{}, std::nullopt},
      {put("c.txt", "h\xC3\xA9", Encoding::Utf8, "H"), "put", "utf-8", Bytes{'h', 0xC3, 0xA9}, "H"},
      {put("d.bin", "", Encoding::Base64), "put", "base64", Bytes{}, std::nullopt},
      {put("e.bin", "QUJD", Encoding::Base64), "put", "base64", Bytes{'A', 'B', 'C'}, std::nullopt},
      {DeleteFile{"r", "f.txt", std::nullopt}, "delete", std::nullopt, std::nullopt, std::nullopt},
      {DeleteFile{"r", "g.txt", "HG"}, "delete", std::nullopt, std::nullopt, "HG"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run(mgr_->send_or_enqueue("42", c.msg)).ok());
  }
  auto rows = outbox();
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(rows[i].path);
    EXPECT_EQ(rows[i].game_id, "42");
    EXPECT_EQ(rows[i].op, cases[i].op);
    EXPECT_EQ(rows[i].encoding, cases[i].encoding);
    EXPECT_EQ(rows[i].content_blob, cases[i].blob);
    EXPECT_EQ(rows[i].expected_hash, cases[i].expected);
  }
}

TEST_F(SyncManagerTest, BadBase64IsRefusedAndStoresNothing) {
  for (std::string bad : {"A", "AP8", "AP9=", "AQ==x", "AR==", "A===", "AP=8", "AP8=AP8=", "A P8", "AP-_",
                          "=AAA", "AA==AAAA"}) {
    SCOPED_TRACE(bad);
    Status s = run(mgr_->send_or_enqueue("42", put("x.bin", bad, Encoding::Base64)));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("bad base64 in outbox: ", 0), 0u) << s.error();
  }
  EXPECT_TRUE(outbox().empty());
}

TEST_F(SyncManagerTest, RequestsAndSubscriptionsAreNotStored) {
  for (const ClientMessage& m : {ClientMessage(GetFile{"r", "a.txt"}), ClientMessage(Subscribe{})}) {
    auto row = store_local_change(*store_, "42", m);
    ASSERT_TRUE(row.ok()) << row.error();
    EXPECT_FALSE(row->has_value());
  }
  // A request has no outbox to wait in: without a session it is refused.
  Status s = run(mgr_->send_or_enqueue("42", GetFile{"r", "a.txt"}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "No active sync session for 42");
  EXPECT_TRUE(outbox().empty());
}

// ---- no session -------------------------------------------------------------------------

TEST_F(SyncManagerTest, UnknownGameAnswers) {
  Status s = run(mgr_->send_to_session("42", GetFile{"r", "a.txt"}));
  EXPECT_EQ(s.error(), "No active sync session for 42");
  s = run(mgr_->update_session_url("42", "ws://x"));
  EXPECT_EQ(s.error(), "No active sync session for 42");
  EXPECT_EQ(run(mgr_->session_engine_kind("42")), std::nullopt);
  EXPECT_EQ(run(mgr_->session_shared("42")), nullptr);
  (void)run(mgr_->stop_session("42"));
  (void)run(mgr_->stop_session("42"));
}

TEST_F(SyncManagerTest, ConcurrentSendersWithoutSessionKeepTheirOrder) {
  constexpr int kSenders = 8, kEach = 1000;
  auto sender = [](std::shared_ptr<SyncManager> mgr, int s) -> rt::Task<bool> {
    bool ok = true;
    for (int i = 0; i < kEach; ++i) {
      Status st = co_await mgr->send_or_enqueue("42", put(std::to_string(s) + "/" + std::to_string(i), "x"));
      ok = ok && st.ok();
    }
    co_return ok;
  };
  std::vector<std::thread> threads;
  std::vector<char> ok(kSenders, 0);
  for (int s = 0; s < kSenders; ++s)
    threads.emplace_back([&, s] { ok[s] = runtime_.block_on(sender(mgr_, s)); });
  for (auto& t : threads) t.join();
  for (int s = 0; s < kSenders; ++s) EXPECT_TRUE(ok[s]) << s;

  auto rows = outbox();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kSenders * kEach));
  std::vector<int> next(kSenders, 0);
  for (auto& r : rows) {
    auto slash = r.path.find('/');
    int s = std::stoi(r.path.substr(0, slash));
    int i = std::stoi(r.path.substr(slash + 1));
    ASSERT_EQ(i, next[s]) << "sender " << s << " out of order";
    ++next[s];
  }
}

// ---- registered sessions ----------------------------------------------------------------

// Edits wait in the queue with an outbox copy each, which goes once the edit is sent.
TEST_F(SyncManagerTest, RunningSessionGetsMessagesOnItsQueueWithCopiesUntilSent) {
  SessionEnds ends = start("42", mirror::EngineKind::Web);
  ASSERT_TRUE(run(mgr_->send_or_enqueue("42", put("a.txt", "A"))).ok());
  ASSERT_TRUE(run(mgr_->send_to_session("42", GetFile{"g", "b.txt"})).ok());
  ASSERT_TRUE(run(mgr_->send_or_enqueue("42", DeleteFile{"d", "c.txt", std::nullopt})).ok());
  EXPECT_EQ(outbox_paths(), (std::vector<std::string>{"put:a.txt", "delete:c.txt"}));

  auto m1 = next_sent(ends.inbox);
  auto m2 = next_sent(ends.inbox);
  auto m3 = next_sent(ends.inbox);
  ASSERT_TRUE(m1 && m2 && m3);
  EXPECT_EQ(std::get<PutFile>(*m1).path, "a.txt");
  EXPECT_EQ(std::get<GetFile>(*m2).path, "b.txt");
  EXPECT_EQ(std::get<DeleteFile>(*m3).path, "c.txt");
  EXPECT_FALSE(next_sent(ends.inbox));
  EXPECT_FALSE(ends.inbox.finished());
  EXPECT_TRUE(outbox().empty());

  EXPECT_EQ(run(mgr_->session_engine_kind("42")), mirror::EngineKind::Web);
  EXPECT_EQ(run(mgr_->session_engine_kind("7")), std::nullopt);
  auto shared = run(mgr_->session_shared("42"));
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->game_id, "42");
  EXPECT_EQ(ends.cancel.state(), rt::CancelState::pending);
}

TEST_F(SyncManagerTest, UrlUpdateReplacesTheTextAndNeverLogsIt) {
  SessionEnds ends = start("42", mirror::EngineKind::Godot, "ws://127.0.0.1:1/sync/42?token=OLD-MARKER");
  log::Capture cap;
  ASSERT_TRUE(run(mgr_->update_session_url("42", "ws://127.0.0.1:1/sync/42?token=NEW-MARKER")).ok());
  auto shared = run(mgr_->session_shared("42"));
  EXPECT_EQ(run(shared->current_ws_url()), "ws://127.0.0.1:1/sync/42?token=NEW-MARKER");
  EXPECT_TRUE(cap.contains(log::Level::Info, "[sync] updated ws url (token refresh) for game=42"));
  for (auto& l : cap.lines()) EXPECT_EQ(l.message.find("MARKER"), std::string::npos) << l.message;
  EXPECT_EQ(ends.cancel.state(), rt::CancelState::pending);
}

TEST_F(SyncManagerTest, EndedSessionIsClosedAndFallsBackToTheOutbox) {
  start_ended("42", mirror::EngineKind::Web);
  Status s = run(mgr_->send_to_session("42", GetFile{"g", "a.txt"}));
  EXPECT_EQ(s.error(), "Sync session is closed");
  ASSERT_TRUE(run(mgr_->send_or_enqueue("42", put("a.txt", "A"))).ok());
  ASSERT_TRUE(run(mgr_->send_or_enqueue("42", DeleteFile{"d", "b.txt", std::nullopt})).ok());
  EXPECT_EQ(outbox_paths(), (std::vector<std::string>{"put:a.txt", "delete:b.txt"}));
  // Still registered: the URL and the kind answer as for a running session.
  EXPECT_TRUE(run(mgr_->update_session_url("42", "ws://new")).ok());
  EXPECT_EQ(run(mgr_->session_engine_kind("42")), mirror::EngineKind::Web);
}

TEST_F(SyncManagerTest, StopFiresCancelAndKeepsQueuedEditsInOrder) {
  SessionEnds ends = start("42");
  ASSERT_TRUE(run(mgr_->send_or_enqueue("42", put("1.txt", "A"))).ok());
  ASSERT_TRUE(run(mgr_->send_to_session("42", GetFile{"g", "2.txt"})).ok());
  ASSERT_TRUE(run(mgr_->send_or_enqueue("42", DeleteFile{"d", "3.txt", std::nullopt})).ok());
  ASSERT_TRUE(run(mgr_->send_or_enqueue("42", put("4.txt", "B"))).ok());

  (void)run(mgr_->stop_session("42"));
  // On the outbox before stop returned, so an unlink right after can clear them.
  EXPECT_EQ(outbox_paths(), (std::vector<std::string>{"put:1.txt", "delete:3.txt", "put:4.txt"}));
  EXPECT_EQ(ends.cancel.state(), rt::CancelState::fired);
  EXPECT_FALSE(next_sent(ends.inbox));
  EXPECT_TRUE(ends.inbox.finished());
  EXPECT_EQ(run(mgr_->session_shared("42")), nullptr);

  // Later edits find no session and queue behind them; the task's end adds nothing.
  ASSERT_TRUE(run(mgr_->send_or_enqueue("42", put("5.txt", "C"))).ok());
  ends = SessionEnds{};
  EXPECT_EQ(outbox_paths(), (std::vector<std::string>{"put:1.txt", "delete:3.txt", "put:4.txt", "put:5.txt"}));
  ASSERT_TRUE(store_->delete_game_rows("42").ok());
  EXPECT_TRUE(outbox().empty());
}

// An edit whose send is dropped (it cannot be written as a frame) while its row is being
// written leaves no row behind: one would go out on the next connection as an earlier
// run's edit.
TEST_F(SyncManagerTest, AnEditDroppedWhileItsRowIsWrittenLeavesNoRow) {
  SessionEnds ends = start("42");
  auto edits = mgr_->edits_of("42");
  ASSERT_FALSE(ends.inbox.take());  // connected, with nothing to replay
  HeldStore held(*store_);
  // The chores task writes its row beside the send.
  ASSERT_TRUE(run(mgr_->send_to_session("42", put("a.txt", "A"))).ok());
  while (store::StateStoreTestPeer::writes_under_way(*store_) == 0) std::this_thread::yield();
  ASSERT_TRUE(ends.inbox.take());
  ends.inbox.settle(Settled::dropped);
  held.release();
  (void)edits->run_chores();  // after the chores task's write, which holds the writer's lock
  EXPECT_TRUE(outbox().empty());
}

// An edit the session sent and the service has not answered is answered to its caller only
// once its row is committed: the send alone survives no kill.
TEST_F(SyncManagerTest, AnEditSentButUnansweredIsAnsweredOnlyWithItsRow) {
  SessionEnds ends = start("42");
  ASSERT_FALSE(ends.inbox.take());  // connected and live, nothing to replay
  std::atomic<bool> sent{false};
  std::thread task([&] {
    // The session's send of it; no answer of the service comes.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!sent && std::chrono::steady_clock::now() < until) {
      if (ends.inbox.take()) {
        ends.inbox.settle(Settled::sent);
        sent = true;
      } else {
        std::this_thread::yield();
      }
    }
  });
  const Status answered = run(mgr_->send_or_enqueue("42", put("a.txt", "A")));
  const std::vector<std::string> rows_at_answer = outbox_paths();
  task.join();
  ASSERT_TRUE(answered.ok()) << answered.error();
  EXPECT_EQ(rows_at_answer, std::vector<std::string>{"put:a.txt"}) << "answered with nothing durable";
}

TEST_F(SyncManagerTest, TaskEndingByItselfKeepsWhatItDidNotSend) {
  SessionEnds ends = start("42");
  ASSERT_TRUE(run(mgr_->send_or_enqueue("42", put("1.txt", "A"))).ok());
  ASSERT_TRUE(run(mgr_->send_or_enqueue("42", put("2.txt", "B"))).ok());
  ASSERT_TRUE(run(mgr_->send_to_session("42", GetFile{"g", "x.txt"})).ok());
  // The task took the first one and its send failed; the others were never taken.
  ASSERT_TRUE(ends.inbox.take());
  ends.inbox.settle(Settled::unsent);
  ends.inbox = SessionInbox{};
  EXPECT_EQ(outbox_paths(), (std::vector<std::string>{"put:1.txt", "put:2.txt"}));
  EXPECT_EQ(run(mgr_->send_to_session("42", GetFile{"g", "a.txt"})).error(), "Sync session is closed");
}

// A stop while the task's send is under way: the taken edit is on the outbox, ahead of the
// queue and of later edits, before stop returns; the send's outcome then decides whether
// it stays, and an unlink in between leaves nothing behind.
TEST_F(SyncManagerTest, StopDuringASendKeepsTheTakenEditFirstUntilTheSendEnds) {
  struct Case {
    const char* name;
    Settled how;
    bool unlink_first;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"send fails", Settled::unsent, false, {"put:1.txt", "delete:2.txt", "put:3.txt"}},
      // Out, but no answer of the service is read any more: it stays for the next session.
      {"send succeeds", Settled::sent, false, {"put:1.txt", "delete:2.txt", "put:3.txt"}},
      {"cannot be written", Settled::dropped, false, {"delete:2.txt", "put:3.txt"}},
      {"send fails after unlink", Settled::unsent, true, {}},
      {"send succeeds after unlink", Settled::sent, true, {}},
  };
  // As unlink_game does it.
  auto unlink = [&] {
    mgr_->drop_edits("42");
    ASSERT_TRUE(store_->delete_game_rows("42").ok());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink();
    SessionEnds ends = start("42");
    ASSERT_TRUE(run(mgr_->send_or_enqueue("42", put("1.txt", "A"))).ok());
    ASSERT_TRUE(run(mgr_->send_or_enqueue("42", DeleteFile{"d", "2.txt", std::nullopt})).ok());
    const ClientMessage* taken = ends.inbox.take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(std::get<PutFile>(*taken).path, "1.txt");

    (void)run(mgr_->stop_session("42"));
    EXPECT_EQ(outbox_paths(), (std::vector<std::string>{"put:1.txt", "delete:2.txt"}));
    EXPECT_EQ(std::get<PutFile>(*taken).content, "A");  // still whole for the send under way
    ASSERT_TRUE(run(mgr_->send_or_enqueue("42", put("3.txt", "B"))).ok());
    if (c.unlink_first) unlink();

    ends.inbox.settle(c.how);
    ends = SessionEnds{};
    (void)mgr_->edits_of("42")->run_chores();  // the store work a runtime's chores would do
    EXPECT_EQ(outbox_paths(), c.after);
  }
}

TEST_F(SyncManagerTest, ReplacedHandleIsDroppedWithoutCancelValue) {
  SessionEnds first = start("42", mirror::EngineKind::Godot);
  ASSERT_TRUE(run(mgr_->send_or_enqueue("42", put("old.txt", "A"))).ok());
  SessionEnds second = start("42", mirror::EngineKind::Web);

  EXPECT_EQ(first.cancel.state(), rt::CancelState::sender_dropped);
  EXPECT_TRUE(first.cancel.is_cancelled());
  EXPECT_TRUE(first.inbox.finished());
  EXPECT_EQ(outbox_paths(), (std::vector<std::string>{"put:old.txt"}));

  // The game's edits outlive the session: the next one sends them in order.
  ASSERT_TRUE(run(mgr_->send_or_enqueue("42", put("new.txt", "B"))).ok());
  for (const char* path : {"old.txt", "new.txt"}) {
    auto m = next_sent(second.inbox);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<PutFile>(*m).path, path);
    EXPECT_EQ(std::get<PutFile>(*m).request_id, std::string("r-") + path);
  }
  EXPECT_EQ(run(mgr_->session_engine_kind("42")), mirror::EngineKind::Web);
  EXPECT_EQ(second.cancel.state(), rt::CancelState::pending);
}

// The rows a stop or a replacement writes for the old session do not hold the sessions
// lock: while the store is held up, the manager answers for every game, and an edit made
// meanwhile still lands behind those rows.
TEST_F(SyncManagerTest, LeftoverEditsAreWrittenOutsideTheSessionsLock) {
  struct Case {
    const char* name;
    bool replace;  // else stop_session
  };
  const std::vector<Case> cases = {{"stop", false}, {"replacement", true}};
  SessionEnds other = start("7", mirror::EngineKind::Web);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mgr_->drop_edits("42");
    ASSERT_TRUE(store_->delete_game_rows("42").ok());
    SessionEnds old = start("42");
    ASSERT_TRUE(run(mgr_->send_or_enqueue("42", put("1.txt", "A"))).ok());

    HeldStore held(*store_);

    auto next_shared = std::make_shared<SessionShared>("42", "Game", "/tmp/mirror", known_, "ws://x", mirror::EngineKind::Godot);
    SessionEnds next = mgr_->new_session_ends(next_shared);
    std::thread leaving([&] {
      if (c.replace) {
        (void)run(mgr_->register_session("42", std::move(next.handle)));
      } else {
        (void)run(mgr_->stop_session("42"));
      }
    });
    auto answers = std::async(std::launch::async, [&] {
      const SessionSharedRef want = c.replace ? next_shared : nullptr;
      while (run(mgr_->session_shared("42")) != want) std::this_thread::yield();
      return run(mgr_->session_engine_kind("7"));
    });
    const bool answered = answers.wait_for(2s) == std::future_status::ready;
    std::thread later([&] { EXPECT_TRUE(run(mgr_->send_or_enqueue("42", put("2.txt", "B"))).ok()); });

    held.release();
    leaving.join();
    later.join();
    EXPECT_TRUE(answered) << "the manager waited for the store";
    EXPECT_EQ(answers.get(), mirror::EngineKind::Web);
    if (c.replace) {
      for (const char* path : {"1.txt", "2.txt"}) {
        auto m = next_sent(next.inbox);
        ASSERT_TRUE(m);
        EXPECT_EQ(std::get<PutFile>(*m).path, path);
      }
      EXPECT_TRUE(outbox_paths().empty());
      (void)run(mgr_->stop_session("42"));
    } else {
      EXPECT_EQ(outbox_paths(), (std::vector<std::string>{"put:1.txt", "put:2.txt"}));
    }
  }
}

// Senders race a task that takes some messages and then ends: every edit is either taken
// by the task or on the outbox, and each sender's rows keep its order.
TEST_F(SyncManagerTest, NoEditIsLostWhileTheTaskEnds) {
  constexpr int kSenders = 4, kEach = 400, kTaken = 300;
  SessionEnds ends = start("42");
  auto task = [this](SessionInbox inbox, int n) -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> got;
    while (static_cast<int>(got.size()) < n) {
      co_await rt::wait_ready(inbox.source());
      while (auto m = next_sent(inbox)) got.push_back(std::get<PutFile>(*m).path);
    }
    co_return got;  // dropping the inbox ends the session
  };
  auto sender = [](std::shared_ptr<SyncManager> mgr, int s) -> rt::Task<void> {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE((co_await mgr->send_or_enqueue("42", put(std::to_string(s) + "/" + std::to_string(i), "x"))).ok());
    }
  };
  std::vector<std::string> taken;
  std::thread t([&] { taken = runtime_.block_on(task(std::move(ends.inbox), kTaken)); });
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) threads.emplace_back([&, s] { runtime_.block_on(sender(mgr_, s)); });
  for (auto& th : threads) th.join();
  t.join();

  std::vector<std::vector<int>> seen(kSenders);
  for (auto& p : taken) seen[std::stoi(p.substr(0, p.find('/')))].push_back(std::stoi(p.substr(p.find('/') + 1)));
  for (auto& r : outbox())
    seen[std::stoi(r.path.substr(0, r.path.find('/')))].push_back(std::stoi(r.path.substr(r.path.find('/') + 1)));
  for (int s = 0; s < kSenders; ++s) {
    ASSERT_EQ(seen[s].size(), static_cast<std::size_t>(kEach)) << s;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[s][i], i) << "sender " << s;
  }
}

}  // namespace
}  // namespace velmor::sync
