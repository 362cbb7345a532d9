#include "sync/session_loop.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_sync_service/fake_sync_service.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"
#include "slow_link/slow_link.hpp"
#include "support/temp_dir.hpp"
#include "timed_sink.hpp"

namespace velmor::sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::fake::FakeSyncService;
using testing::fake::WsAttempt;
using testing::fake::WsOp;

constexpr double kScale = 0.01;  // 500 ms -> 5 ms, 60 s -> 600 ms, 20 s -> 200 ms, 10 s -> 100 ms

// Passes events on to `inner`; until hurried, each "sync://file_content" first takes
// `pause`: a web client that takes its time over each file.
class SlowSink final : public EventSink {
 public:
  SlowSink(EventSink& inner, std::chrono::milliseconds pause) : inner_(inner), pause_(pause) {}
  void emit_all(std::string_view event, std::string payload) override {
    if (event == "sync://file_content") {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, pause_, [&] { return hurried_; });
    }
    inner_.emit_all(event, std::move(payload));
  }
  void emit_to(std::string_view, std::string_view, std::string) override {}
  void hurry() {
    {
      std::lock_guard lk(mu_);
      hurried_ = true;
    }
    cv_.notify_all();
  }

 private:
  EventSink& inner_;
  const std::chrono::milliseconds pause_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hurried_ = false;
};

class SessionLoopTest : public ::testing::Test {
 protected:
  // Runs a session for game 42 against `url`; the test keeps the handle's sending ends.
  void launch(std::string url, EventSink* sink = nullptr, net::WsSettings ws = {}) {
    shared_ = std::make_shared<SessionShared>("42", "Game", dir_.path(), known_, std::move(url),
                                              mirror::EngineKind::Godot);
    SessionEnds ends = make_session_ends(shared_, store_);
    handle_ = std::move(ends.handle);
    runtime_.spawn(watched(run_sync_session(sink ? *sink : sink_, shared_, std::move(ends.inbox), store_,
                                            std::move(ends.cancel), std::move(ws))));
  }
  rt::Task<void> watched(rt::Task<void> t) {
    co_await std::move(t);
    done_ = true;
  }
  void stop() { handle_.cancel->fire(); }
  bool wait_done() {
    return server_.wait_until([&] { return done_.load(); });
  }
  bool wait_log(std::string_view part, std::chrono::milliseconds limit = 10s) {
    return server_.wait_until([&] { return count_lines(part) > 0; }, limit);
  }
  std::size_t count_lines(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& l : cap_.lines()) n += l.message.find(part) != std::string::npos;
    return n;
  }
  // Index of the first captured line containing `part`, or -1.
  int line_index(std::string_view part) const {
    auto lines = cap_.lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].message.find(part) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  // The events of five connections that each ended at once, counted 1 to 5, the fifth
  // bringing degraded mode.
  std::vector<std::string> five_short_lived_then_degraded() const {
    std::vector<std::string> expected;
    for (int i = 1; i <= 5; ++i) {
      expected.push_back("sync://connected");
      expected.push_back("sync://disconnected");
      EXPECT_EQ(count_lines("consecutive_failures=" + std::to_string(i) + ")"), 1u);
    }
    expected.push_back("sync://degraded");
    return expected;
  }
  // start_session as start_sync calls it, for game 42.
  void start(SyncManager& mgr, std::string url) {
    (void)runtime_.block_on(start_session(mgr, sink_, "42", "Game", dir_.path(), known_, std::move(url),
                                    mirror::EngineKind::Godot));
  }
  std::vector<std::string> outbox_paths() const {
    std::vector<std::string> out;
    auto rows = store_->read_outbox("42", -1);
    for (auto& r : *rows) out.push_back(r.op + ":" + r.path);
    return out;
  }
  bool received_text_with(std::size_t conn, std::string_view part) const {
    for (auto& f : texts(conn))
      if (f.payload.find(part) != std::string::npos) return true;
    return false;
  }
  std::size_t pings(std::size_t conn) const {
    std::size_t n = 0;
    for (auto& f : server_.received(conn)) n += f.op == WsOp::Ping;
    return n;
  }
  std::vector<testing::fake::WsFrame> texts(std::size_t conn) const {
    std::vector<testing::fake::WsFrame> out;
    for (auto& f : server_.received(conn))
      if (f.op == WsOp::Text) out.push_back(f);
    return out;
  }

  rt::ScopedTimeScale scale_{kScale};
  log::Capture cap_;
  testing::TempDir dir_;
  FakeSyncService server_;
  TimedSink sink_{&cap_};
  std::shared_ptr<store::StateStore> store_ = *store::open_memory_store();
  watcher::KnownHashesRef known_ = std::make_shared<watcher::KnownHashes>();
  SessionSharedRef shared_;
  SessionHandle handle_;
  std::atomic<bool> done_{false};
  // Last: stopped first, while everything its tasks use is still there.
  rt::Runtime runtime_{rt::Runtime::Options{.workers = 4, .blocking_threads = 2}};
};

TEST(FirstChars, CountsCodePointsNotBytes) {
  const std::string ascii(500, 'x');
  EXPECT_EQ(first_chars(ascii, 200), std::string(200, 'x'));
  EXPECT_EQ(first_chars("short", 200), "short");
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(first_chars(wide, 200).size(), 400u);
  EXPECT_EQ(first_chars("a\xF0\x9F\x98\x80" "b", 2), "a\xF0\x9F\x98\x80");
}

TEST_F(SessionLoopTest, RefusedUpgradesReportTokenExpiryOnlyFor401And403) {
  server_.refuse_next(403);
  server_.refuse_next(404);
  server_.refuse_next(401);
  launch(server_.ws_url("/api/sync/42?token=SECRET"));
  ASSERT_TRUE(sink_.wait_for_count("sync://connected", 1));
  ASSERT_TRUE(server_.wait_until([&] { return !texts(0).empty(); }));
  const std::size_t lines_at_stop = cap_.lines().size();
  stop();
  ASSERT_TRUE(wait_done());
  // Stopped in the live loop: the disconnect event and no log line about it.
  EXPECT_EQ(cap_.lines().size(), lines_at_stop);

  const std::vector<std::string> expected = {
      "sync://auth_expired", "sync://error", "sync://error", "sync://auth_expired", "sync://error",
      "sync://connected",    "sync://disconnected"};
  EXPECT_EQ(sink_.names(), expected);
  for (auto& e : sink_.named("sync://error")) {
    EXPECT_EQ(e.payload.rfind(R"({"game_id":"42","payload":{"code":"connect_failed","message":")", 0), 0u)
        << e.payload;
  }
  EXPECT_EQ(sink_.named("sync://auth_expired")[0].payload, R"({"game_id":"42"})");

  // 403: the rejected line, "sync://auth_expired", the failed line, "sync://error".
  const int rejected = line_index("[sync] connect rejected with HTTP 403 for game=42 \xE2\x80\x94 requesting token refresh");
  const int failed = line_index("[sync] connect failed for game=42: ");
  ASSERT_GE(rejected, 0);
  ASSERT_GT(failed, rejected);
  const auto auth = sink_.named("sync://auth_expired")[0];
  const auto first_error = sink_.named("sync://error")[0];
  EXPECT_GT(auth.lines_before, static_cast<std::size_t>(rejected));
  EXPECT_LE(auth.lines_before, static_cast<std::size_t>(failed));
  EXPECT_GT(first_error.lines_before, static_cast<std::size_t>(failed));
  // 404: the failed line right before its event, and nothing about a token.
  const auto second_error = sink_.named("sync://error")[1];
  EXPECT_EQ(cap_.lines()[second_error.lines_before - 1].message.rfind("[sync] connect failed for game=42: ", 0), 0u);
  for (auto& e : sink_.named("sync://error")) EXPECT_EQ(e.payload.find("request_id"), std::string::npos) << e.payload;
  EXPECT_EQ(count_lines("connect rejected with HTTP"), 2u);
  EXPECT_EQ(count_lines("connect rejected with HTTP 404"), 0u);
  EXPECT_TRUE(cap_.contains(log::Level::Warn, "(will retry in 500ms)"));
  EXPECT_TRUE(cap_.contains(log::Level::Warn, "(will retry in 1000ms)"));
  EXPECT_TRUE(cap_.contains(log::Level::Warn, "(will retry in 2000ms)"));
  for (auto& l : cap_.lines()) EXPECT_EQ(l.message.find("SECRET"), std::string::npos) << l.message;
  for (auto& e : sink_.events()) EXPECT_EQ(e.payload.find("SECRET"), std::string::npos) << e.payload;
}

TEST_F(SessionLoopTest, RefusalsBackOffThenDegradeToOneMinute) {
  for (int i = 0; i < 7; ++i) server_.refuse_next(503);
  launch(server_.ws_url());
  ASSERT_TRUE(sink_.wait_for_count("sync://error", 7));
  stop();
  ASSERT_TRUE(wait_done());

  auto errors = sink_.named("sync://error");
  const std::vector<double> waits_ms = {500, 1000, 2000, 4000, 60000, 60000};
  for (std::size_t i = 0; i < waits_ms.size(); ++i) {
    SCOPED_TRACE(i);
    const double gap = std::chrono::duration<double, std::milli>(errors[i + 1].at - errors[i].at).count();
    EXPECT_GE(gap, waits_ms[i] * kScale);
  }
  // Each wait as the session chose it: doubling, and the degraded minute only from the
  // fifth failure on (a gap measured on a busy machine cannot tell the two apart).
  std::vector<std::string> retries;
  for (const auto& l : cap_.lines())
    if (auto at = l.message.find("(will retry in "); at != std::string::npos) retries.push_back(l.message.substr(at));
  const std::vector<std::string> chosen = {"(will retry in 500ms)",   "(will retry in 1000ms)",
                                           "(will retry in 2000ms)",  "(will retry in 4000ms)",
                                           "(will retry in 60000ms)", "(will retry in 60000ms)",
                                           "(will retry in 60000ms)"};
  EXPECT_EQ(retries, chosen);
  // Degraded after the fifth failure and after every one since.
  const auto names = sink_.names();
  std::vector<std::string> expected;
  for (int i = 1; i <= 7; ++i) {
    expected.push_back("sync://error");
    if (i >= 5) expected.push_back("sync://degraded");
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(count_lines("(will retry in 60000ms)"), 3u);
  EXPECT_EQ(count_lines("(will retry in 4000ms)"), 1u);
  EXPECT_TRUE(cap_.contains(log::Level::Error,
                            "[sync] degraded: 5 consecutive failed/short-lived connections for game=42; retrying every 60000ms"));
  EXPECT_TRUE(cap_.contains(log::Level::Error, "[sync] degraded: 7 consecutive"));
  EXPECT_TRUE(cap_.contains(log::Level::Info, "[sync] cancel during backoff for game=42"));
  EXPECT_TRUE(sink_.named("sync://disconnected").empty());
}

TEST_F(SessionLoopTest, ShortLivedConnectionsCountAsFailures) {
  // Short-lived is under 10 s: at 1/100 that is 100 ms, which a connection that ends at once
  // took (its first, cold) at a load of 30 under the sanitizers, where 40-100 ms is common;
  // at 1/20 it is 500 ms.
  rt::ScopedTimeScale slower(0.05);
  for (int i = 0; i < 5; ++i) server_.script(WsAttempt{0, true, {}, false});
  server_.refuse_next(503);
  launch(server_.ws_url());
  ASSERT_TRUE(sink_.wait_for_count("sync://error", 1));
  stop();
  ASSERT_TRUE(wait_done());
  std::vector<std::string> expected = five_short_lived_then_degraded();
  expected.push_back("sync://error");
  expected.push_back("sync://degraded");
  EXPECT_EQ(sink_.names(), expected);
  EXPECT_TRUE(cap_.contains(log::Level::Warn, "[sync] short-lived connection for game=42 ("));
  EXPECT_TRUE(cap_.contains(log::Level::Warn, "(will retry in 60000ms)"));
}

TEST_F(SessionLoopTest, ALongLivedConnectionResetsTheBackOff) {
  server_.refuse_next(503);
  server_.refuse_next(503);
  launch(server_.ws_url());
  ASSERT_TRUE(sink_.wait_for_count("sync://connected", 1));
  // Two refusals after the drop: the stop comes before a later attempt can connect.
  server_.refuse_next(503);
  server_.refuse_next(503);
  std::this_thread::sleep_for(150ms);  // past the scaled 10 s
  server_.drop(0);
  ASSERT_TRUE(sink_.wait_for_count("sync://error", 3));
  stop();
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(count_lines("short-lived"), 0u);
  // 500 ms before the attempt after the drop, then doubled again from there.
  EXPECT_EQ(count_lines("(will retry in 1000ms)"), 2u);
  auto disc = sink_.named("sync://disconnected");
  auto errors = sink_.named("sync://error");
  ASSERT_EQ(disc.size(), 1u);
  EXPECT_GE(errors[2].at - disc[0].at, rt::scaled(500ms));
  // Not the degraded minute either: the session never entered it.
  EXPECT_TRUE(sink_.named("sync://degraded").empty());
  EXPECT_EQ(count_lines("[sync] degraded"), 0u);
}

TEST_F(SessionLoopTest, SubscribesThenReplaysTheOutboxThenSendsTheQueue) {
  const auto row = *store_->enqueue_outbox("42", "delete", "old.txt", std::nullopt, std::nullopt, std::nullopt);
  launch(server_.ws_url());
  ASSERT_TRUE(handle_.send(GetFile{"g1", "a.txt"}));
  ASSERT_TRUE(server_.wait_until([&] { return texts(0).size() >= 3; }));
  auto frames = texts(0);
  EXPECT_EQ(frames[0].payload, R"({"type":"subscribe","protocol_version":1})");
  EXPECT_EQ(frames[1].payload,
            R"({"type":"delete_file","request_id":"outbox-)" + std::to_string(row) + R"(","path":"old.txt"})");
  EXPECT_EQ(frames[2].payload, R"({"type":"get_file","request_id":"g1","path":"a.txt"})");
  // The row goes once the service answered its edit.
  EXPECT_TRUE(server_.wait_until([&] { return store_->read_outbox("42", -1)->empty(); }));
  // The row may go before the answer's event is out: both come.
  ASSERT_TRUE(sink_.wait_for_count("sync://ack", 1));
  EXPECT_EQ(sink_.names(), (std::vector<std::string>{"sync://connected", "sync://ack"}));
  stop();
  ASSERT_TRUE(wait_done());
}

TEST_F(SessionLoopTest, ServerFramesAreDispatchedAndBadOnesLogged) {
  ASSERT_TRUE(store_->upsert_link("42", "Game", dir_.path()).ok());
  launch(server_.ws_url());
  ASSERT_TRUE(server_.wait_until([&] { return !texts(0).empty(); }));
  const std::string bad(500, 'z');
  server_.send_text(0, bad);
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
  server_.send_text(0, wide);
  server_.send(0, testing::fake::WsFrame{WsOp::Binary, true, false, "bin", {}});
  server_.send_ping(0, "abc");
  server_.send_text(0, R"({"type":"ack","request_id":"outbox-1","path":"a.txt","new_hash":"H"})");
  ASSERT_TRUE(sink_.wait_for_count("sync://ack", 1));
  EXPECT_EQ(*store_->get_synced_hash("42", "a.txt"), "H");

  std::vector<std::string> quoted;
  for (auto& l : cap_.lines()) {
    if (l.message.find("[sync] inbound parse failed: ") != 0) continue;
    EXPECT_EQ(l.level, log::Level::Warn);
    const auto at = l.message.find(" (frame: ");
    ASSERT_NE(at, std::string::npos) << l.message;
    quoted.push_back(l.message.substr(at));
  }
  // 200 characters, not bytes, and the connection stays for the ack after them.
  const std::vector<std::string> expected = {" (frame: " + std::string(200, 'z') + ")",
                                             " (frame: " + wide.substr(0, 400) + ")"};
  EXPECT_EQ(quoted, expected);
  EXPECT_EQ(server_.connections(), 1u);
  // The library answers the Ping once; the session sends no Pong of its own.
  ASSERT_TRUE(server_.wait_until([&] {
    for (auto& f : server_.received(0))
      if (f.op == WsOp::Pong) return true;
    return false;
  }));
  std::this_thread::sleep_for(50ms);
  std::size_t pongs = 0;
  for (auto& f : server_.received(0)) {
    if (f.op != WsOp::Pong) continue;
    ++pongs;
    EXPECT_EQ(f.payload, "abc");
  }
  EXPECT_EQ(pongs, 1u);
  stop();
  ASSERT_TRUE(wait_done());
}

TEST_F(SessionLoopTest, ConnectionEndsOnAnOversizedMessageOrAClosedQueue) {
  // Unscaled, so no keep-alive Ping is due while the large frame arrives: a Ping written
  // as the reader fails the connection would end the loop first, with its own warning.
  rt::ScopedTimeScale unscaled{1.0};
  launch(server_.ws_url());
  ASSERT_TRUE(server_.wait_until([&] { return !texts(0).empty(); }));
  server_.send_text(0, std::string(net::kWsMaxIncomingBytes + 1, 'x'));
  ASSERT_TRUE(sink_.wait_for_count("sync://disconnected", 1));
  EXPECT_TRUE(cap_.contains(log::Level::Warn, "[sync] inbound stream error: "));

  // With no sender left for its queue the session has nothing to serve.
  ASSERT_TRUE(sink_.wait_for_count("sync://connected", 2));
  handle_.close();
  ASSERT_TRUE(sink_.wait_for_count("sync://disconnected", 2));
  // The scaled back-off is a few milliseconds, so the stop may find the session waiting
  // or already connecting again: which cancel line it logs is not asserted.
  stop();
  ASSERT_TRUE(wait_done());
}

// A service that sends a Close, or a frame the client fails the connection for, and then
// keeps its socket open: the connection is dropped at once, with no Close of the client's
// own, the next attempt follows the back-off, and an edit queued meanwhile is not held up.
TEST_F(SessionLoopTest, AConnectionEndsAtOnceWhenTheServiceNeverFinishesTheClose) {
  struct Case {
    const char* name;
    testing::fake::WsFrame frame;
    bool warns;  // an inbound stream error
  };
  const std::vector<Case> cases = {
      {"close 1000", {WsOp::Close, true, false, std::string("\x03\xe8", 2), {}}, false},
      {"invalid UTF-8", {WsOp::Text, true, false, "ok \xC3\x28", {}}, true},
      {"oversized", {WsOp::Text, true, false, std::string(net::kWsMaxIncomingBytes + 1, 'x'), {}}, true},
  };
  WsAttempt hanging;
  hanging.ignore_close = true;
  for (std::size_t i = 0; i < cases.size(); ++i) server_.script(hanging);
  launch(server_.ws_url());
  auto edit = [](std::size_t i) { return R"("content":"edit )" + std::to_string(i) + R"(")"; };
  // On the connection that was ending, or else on the next one.
  auto edit_arrived = [&](std::size_t i) { return received_text_with(i, edit(i)) || received_text_with(i + 1, edit(i)); };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(server_.wait_until([&] { return !texts(i).empty() && (i == 0 || edit_arrived(i - 1)); }));
    const std::size_t warns = count_lines("[sync] inbound stream error: ");
    auto failed_sends_now = [&] {
      return count_lines("[sync] outbound send failed: ") + count_lines("[sync] keepalive ping failed: ");
    };
    const std::size_t failed_sends = failed_sends_now();
    server_.send(i, cases[i].frame);
    ASSERT_TRUE(handle_.send(PutFile{"e", "e.txt", "edit " + std::to_string(i), Encoding::Utf8, std::nullopt}));
    ASSERT_TRUE(sink_.wait_for_count("sync://disconnected", i + 1, 1s));
    ASSERT_TRUE(server_.wait_until([&] { return server_.peer_closed(i); }, 1s));
    for (auto& f : server_.received(i)) EXPECT_NE(f.op, WsOp::Close);
    // Unless the edit's send or a Ping met the ending connection first, the frame's error
    // is logged.
    if (failed_sends_now() == failed_sends) {
      EXPECT_EQ(count_lines("[sync] inbound stream error: ") - warns, cases[i].warns ? 1u : 0u);
    }
  }
  ASSERT_TRUE(server_.wait_until([&] { return edit_arrived(cases.size() - 1); }));
  ASSERT_TRUE(sink_.wait_for_count("sync://connected", cases.size() + 1));
  // Each edit was answered on the last connection, if not before.
  EXPECT_TRUE(server_.wait_until([&] { return outbox_paths().empty(); }));
  stop();
  ASSERT_TRUE(wait_done());

  // At least the shortest back-off (a busy machine may keep a connection past the
  // short-lived mark, which resets it) before the next attempt.
  auto conn = sink_.named("sync://connected");
  auto disc = sink_.named("sync://disconnected");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_GE(conn[i + 1].at - disc[i].at, rt::scaled(std::chrono::milliseconds(INITIAL_BACKOFF_MS)));
    // On a later connection at least: an answer to it on the ending one was never read. The
    // next one may itself end before the edit goes out again.
    bool again = false;
    for (std::size_t later = i + 1; later < server_.connections(); ++later)
      again = again || received_text_with(later, edit(i));
    EXPECT_TRUE(again || !received_text_with(i, edit(i)));
  }
}

TEST_F(SessionLoopTest, AnEditCaughtInABrokenConnectionArrivesOnTheNextOne) {
  // Unscaled: at 1/100 a send that moves nothing for 200 ms fails, and a loaded sanitizer
  // run can hold the fake's reader that long on every connection while the 32 MiB put
  // goes out, so it would never arrive whole.
  rt::ScopedTimeScale unscaled{1.0};
  launch(server_.ws_url());
  ASSERT_TRUE(server_.wait_until([&] { return !texts(0).empty(); }));
  // Large enough that the drop usually lands while it is being written.
  ASSERT_TRUE(handle_.send(PutFile{"big", "big.txt", std::string(32 << 20, 'x'), Encoding::Utf8, std::nullopt}));
  std::this_thread::sleep_for(5ms);
  server_.drop(0);
  ASSERT_TRUE(server_.wait_until(
      [&] {
        if (server_.connections() < 2) return false;
        for (auto& f : texts(server_.connections() - 1))
          if (f.payload.find(R"("path":"big.txt")") != std::string::npos) return true;
        return false;
      },
      60s));
  // Still under its caller's request id: the edit waited in the game's sequence.
  bool under_its_id = false;
  for (auto& f : texts(server_.connections() - 1))
    under_its_id = under_its_id || f.payload.find(R"("request_id":"big","path":"big.txt")") != std::string::npos;
  EXPECT_TRUE(under_its_id);
  stop();
  ASSERT_TRUE(wait_done());
  EXPECT_TRUE(store_->read_outbox("42", -1)->empty());
}

// Edits made while the session waits to reconnect go out on the next connection from the
// queue, each once, in order and under the web client's request id, however many there
// are; their outbox copies are gone once they are sent.
TEST_F(SessionLoopTest, EditsMadeInAReconnectGapKeepTheirRequestIdsAndAllArrive) {
  constexpr int kEdits = 300;  // more than one replay's worth of rows
  FakeSyncService refusing;
  for (int i = 0; i < 200; ++i) refusing.refuse_next(503);
  auto mgr = new_sync_manager(store_);
  start(*mgr, server_.ws_url());
  ASSERT_TRUE(server_.wait_until([&] { return !texts(0).empty(); }));
  // Connections fail from now on, until the URL points back.
  ASSERT_TRUE(runtime_.block_on(mgr->update_session_url("42", refusing.ws_url())).ok());
  server_.drop(0);
  ASSERT_TRUE(sink_.wait_for_count("sync://disconnected", 1));
  ASSERT_TRUE(refusing.wait_until([&] { return !refusing.upgrades().empty(); }));
  for (int i = 0; i < kEdits; ++i) {
    ClientMessage m = PutFile{"web-" + std::to_string(i), "e" + std::to_string(i) + ".txt", "edit " + std::to_string(i),
                              Encoding::Utf8, std::nullopt};
    ASSERT_TRUE(runtime_.block_on(mgr->send_or_enqueue("42", std::move(m))).ok());
  }
  EXPECT_EQ(outbox_paths().size(), static_cast<std::size_t>(kEdits));  // kept while they wait
  ASSERT_TRUE(runtime_.block_on(mgr->update_session_url("42", server_.ws_url())).ok());
  ASSERT_TRUE(server_.wait_until([&] { return server_.connections() == 2 && texts(1).size() >= 1 + kEdits; }, 30s));
  ASSERT_TRUE(server_.wait_until([&] { return outbox_paths().empty(); }));
  (void)runtime_.block_on(mgr->stop_session("42"));
  ASSERT_TRUE(sink_.wait_for_count("sync://disconnected", 2));

  const auto got = texts(1);
  ASSERT_EQ(got.size(), 1u + kEdits);  // the subscription, then each edit once
  EXPECT_TRUE(got[0].payload.starts_with(R"({"type":"subscribe")"));
  for (int i = 0; i < kEdits; ++i) {
    SCOPED_TRACE(i);
    const std::string& p = got[1 + static_cast<std::size_t>(i)].payload;
    EXPECT_NE(p.find(R"("request_id":"web-)" + std::to_string(i) + R"(")"), std::string::npos) << p;
    EXPECT_NE(p.find(R"("path":"e)" + std::to_string(i) + R"(.txt")"), std::string::npos) << p;
  }
  EXPECT_EQ(count_lines("outbox entries"), 0u);
}

TEST_F(SessionLoopTest, AFailedSubscribeSendIsAShortLivedConnection) {
  // Reset with the 101: the subscription, the first write, finds the connection gone.
  // (Rarely the write gets in before the reset; the read then fails instead.)
  for (int i = 0; i < 5; ++i) {
    WsAttempt reset;
    reset.reset_after_accept = true;
    server_.script(reset);
  }
  launch(server_.ws_url());
  ASSERT_TRUE(sink_.wait_for_count("sync://connected", 6));
  ASSERT_TRUE(server_.wait_until([&] { return !texts(5).empty(); }));
  stop();
  ASSERT_TRUE(wait_done());

  std::vector<std::string> expected = five_short_lived_then_degraded();
  expected.push_back("sync://connected");
  expected.push_back("sync://disconnected");
  EXPECT_EQ(sink_.names(), expected);
  const std::size_t failed_subscribes = count_lines("[sync] subscribe send failed: ");
  EXPECT_GE(failed_subscribes, 1u);
  EXPECT_EQ(failed_subscribes + count_lines("[sync] inbound stream error: "), 5u);
  EXPECT_TRUE(cap_.contains(log::Level::Error, "[sync] degraded: 5 consecutive"));
  // Back-off after each: 500, 1000, 2000, 4000 ms, then the degraded minute.
  auto conn = sink_.named("sync://connected");
  auto disc = sink_.named("sync://disconnected");
  const std::vector<int> waits_ms = {500, 1000, 2000, 4000, 60000};
  for (std::size_t i = 0; i < waits_ms.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(conn[i + 1].at - disc[i].at, rt::scaled(std::chrono::milliseconds(waits_ms[i])));
  }
}

TEST_F(SessionLoopTest, AUrlUpdatedDuringTheBackOffIsUsedAtTheNextAttempt) {
  for (int i = 0; i < 5; ++i) server_.refuse_next(401);
  auto mgr = new_sync_manager(store_);
  start(*mgr, server_.ws_url("/old?token=A"));
  ASSERT_TRUE(sink_.wait_for_count("sync://degraded", 1));  // now in the one-minute wait
  ASSERT_TRUE(runtime_.block_on(mgr->update_session_url("42", server_.ws_url("/new?token=B"))).ok());
  ASSERT_TRUE(sink_.wait_for_count("sync://connected", 1));
  auto ups = server_.upgrades();
  ASSERT_EQ(ups.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ups[static_cast<std::size_t>(i)].target, "/old?token=A");
  EXPECT_EQ(ups[5].target, "/new?token=B");
  EXPECT_EQ(sink_.named("sync://auth_expired").size(), 5u);
  (void)runtime_.block_on(mgr->stop_session("42"));
  ASSERT_TRUE(sink_.wait_for_count("sync://disconnected", 1));
}

// stop_session while a big put waits for a service that stopped reading: the send ends
// with the stop, so the connection goes at once (the service reads on later and finds it
// closed, the put cut short), and the put is on the outbox when stop returns, ahead of an
// edit made after it. An unlink in between leaves nothing behind.
TEST_F(SessionLoopTest, AStopEndsASendThatTheServiceHoldsUp) {
  // The service stays silent for less than the reply time, after which a Ping or the
  // held-up send would fail the connection (a big put is slow to build).
  rt::ScopedTimeScale slower(0.1);
  struct Case {
    const char* name;
    bool unlink;
  };
  const std::vector<Case> cases = {{"kept", false}, {"unlinked", true}};
  auto mgr = new_sync_manager(store_);
  // More than the loopback buffers hold, so the write waits for the service.
  const std::string content(32 << 20, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t conn = server_.connections();
    const std::size_t ended = sink_.named("sync://disconnected").size();
    start(*mgr, server_.ws_url());
    ASSERT_TRUE(server_.wait_until([&] { return !texts(conn).empty(); }));
    server_.pause_reading(conn, true);
    ASSERT_TRUE(runtime_.block_on(mgr->send_or_enqueue("42", PutFile{"big", "big.txt", content, Encoding::Utf8, std::nullopt})).ok());
    // Far more than a Ping: the put is being written.
    ASSERT_TRUE(server_.wait_until([&] { return server_.unread_bytes(conn) > (64u << 10); }, 60s));

    (void)runtime_.block_on(mgr->stop_session("42"));
    ASSERT_TRUE(sink_.wait_for_count("sync://disconnected", ended + 1, 1s));
    EXPECT_EQ(outbox_paths(), std::vector<std::string>{"put:big.txt"});
    ASSERT_TRUE(runtime_.block_on(mgr->send_or_enqueue("42", PutFile{"l", "later.txt", "L", Encoding::Utf8, std::nullopt})).ok());
    if (c.unlink) {
      ASSERT_TRUE(store_->delete_game_rows("42").ok());
    }

    // What the sockets held is read first: a loaded machine takes seconds for that.
    server_.pause_reading(conn, false);
    ASSERT_TRUE(server_.wait_until([&] { return server_.peer_closed(conn); }, 30s));
    EXPECT_FALSE(received_text_with(conn, R"("path":"big.txt")"));
    for (auto& f : server_.received(conn)) EXPECT_NE(f.op, WsOp::Close);
    const std::vector<std::string> left =
        c.unlink ? std::vector<std::string>{} : std::vector<std::string>{"put:big.txt", "put:later.txt"};
    EXPECT_EQ(outbox_paths(), left);
    ASSERT_TRUE(store_->delete_game_rows("42").ok());
  }
}

// start_sync again while the old session's put waits for a service that stopped reading:
// the edit arrives once, on one of the two connections, even when the old connection's
// service reads on afterwards.
TEST_F(SessionLoopTest, ARestartDuringASendDeliversTheEditOnce) {
  // A reply time of 5 s: the service takes a 32 MiB frame before it reads the Ping behind
  // it, which a loaded machine's sanitized fake can take seconds for.
  rt::ScopedTimeScale slower(0.25);
  auto mgr = new_sync_manager(store_);
  start(*mgr, server_.ws_url());
  ASSERT_TRUE(server_.wait_until([&] { return !texts(0).empty(); }));
  server_.pause_reading(0, true);
  const std::string content(32 << 20, 'x');
  ASSERT_TRUE(runtime_.block_on(mgr->send_or_enqueue("42", PutFile{"big", "big.txt", content, Encoding::Utf8, std::nullopt})).ok());
  ASSERT_TRUE(server_.wait_until([&] { return server_.unread_bytes(0) > (64u << 10); }, 60s));

  start(*mgr, server_.ws_url());
  ASSERT_TRUE(server_.wait_until([&] { return received_text_with(1, R"("path":"big.txt")"); }, 60s));
  server_.pause_reading(0, false);
  ASSERT_TRUE(server_.wait_until([&] { return server_.peer_closed(0); }, 60s));
  std::size_t arrivals = 0;
  for (std::size_t conn : {0u, 1u})
    for (auto& f : texts(conn)) arrivals += f.payload.find(R"("path":"big.txt")") != std::string::npos;
  EXPECT_EQ(arrivals, 1u);
  EXPECT_TRUE(server_.wait_until([&] { return outbox_paths().empty(); }, 60s));
  (void)runtime_.block_on(mgr->stop_session("42"));
}

// A service that stops reading while a big put is being sent, busy sending more answers
// than the client reads ahead of its dispatch: then no byte moves either way. Once the put
// has moved nothing for the reply time the connection has failed, the next one follows the
// back-off, and the put, kept in the outbox, reaches it.
TEST_F(SessionLoopTest, ASendThatMovesNothingForTheReplyTimeFailsTheConnection) {
  // A reply time of 5 s: room to build the put and start it, and for the next connection's
  // service to take the put before it reads a Ping behind it on a loaded machine.
  rt::ScopedTimeScale slower(0.25);
  const auto reply = rt::scaled(kPingReplyDeadline);
  auto mgr = new_sync_manager(store_);
  start(*mgr, server_.ws_url());
  ASSERT_TRUE(server_.wait_until([&] { return !texts(0).empty(); }));
  server_.pause_reading(0, true);
  const auto queued = Clock::now();
  ASSERT_TRUE(runtime_.block_on(mgr->send_or_enqueue(
                                    "42", PutFile{"big", "big.txt", std::string(32u << 20, 'x'), Encoding::Utf8,
                                                  std::nullopt}))
                  .ok());
  ASSERT_TRUE(server_.wait_until([&] { return server_.unread_bytes(0) > (64u << 10); }, 60s));
  const std::string answer = R"({"type":"noise","pad":")" + std::string(1u << 20, 'n') + R"("})";
  for (int i = 0; i < 100; ++i) server_.send_text(0, answer);

  ASSERT_TRUE(sink_.wait_for_count("sync://disconnected", 1,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(reply * 4) + 10s));
  const auto reply_ms = std::chrono::duration_cast<std::chrono::milliseconds>(reply).count();
  EXPECT_TRUE(cap_.contains(log::Level::Warn, "[sync] outbound send failed: sending failed: the peer acknowledged no byte for " +
                                                  std::to_string(reply_ms) + " ms"));
  ASSERT_TRUE(server_.wait_until([&] { return server_.text_count(1) >= 2; }, 60s));
  EXPECT_TRUE(received_text_with(1, R"("path":"big.txt")"));
  EXPECT_EQ(server_.text_count(0), 1u);  // the subscription only
  // Its row goes once the service answered it: after 32 MiB are read on a loaded machine.
  EXPECT_TRUE(server_.wait_until([&] { return outbox_paths().empty(); }, 60s));
  (void)runtime_.block_on(mgr->stop_session("42"));
  ASSERT_TRUE(sink_.wait_for_count("sync://disconnected", 2));

  const auto conn = sink_.named("sync://connected");
  const auto disc = sink_.named("sync://disconnected");
  EXPECT_GE(disc[0].at - queued, reply);
  EXPECT_GE(conn[1].at - disc[0].at, rt::scaled(std::chrono::milliseconds(INITIAL_BACKOFF_MS)));
}

// A new session of the game reads the outbox only once the stopped session's send of the
// row it left there has ended, or a while has passed: the row is replayed then, whether
// that send got out (no answer to it is read any more) or not.
TEST_F(SessionLoopTest, TheReplayWaitsForTheStoppedSessionsSendOfItsRow) {
  struct Case {
    const char* name;
    std::optional<Settled> how;  // none: the old send never ends
    bool replayed;
  };
  const std::vector<Case> cases = {
      {"the send got out", Settled::sent, true},
      {"the send failed", Settled::unsent, true},
      {"the send never ends", std::nullopt, true},
  };
  const std::string held_up = "[sync] replaying the outbox for game=42 while an earlier session's send has not ended";
  auto mgr = new_sync_manager(store_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t conn = server_.connections();
    const std::size_t held_up_before = count_lines(held_up);
    // The old session, whose task the test plays: it has taken the put and is sending it.
    auto old_shared = std::make_shared<SessionShared>("42", "Game", dir_.path(), known_, server_.ws_url(),
                                                      mirror::EngineKind::Godot);
    SessionEnds old = mgr->new_session_ends(old_shared);
    (void)runtime_.block_on(mgr->register_session("42", std::move(old.handle)));
    ASSERT_TRUE(runtime_.block_on(mgr->send_or_enqueue("42", PutFile{"p", "x.txt", "X", Encoding::Utf8, std::nullopt})).ok());
    ASSERT_TRUE(old.inbox.take());

    start(*mgr, server_.ws_url());  // stops the old one, whose put goes on the outbox
    ASSERT_TRUE(server_.wait_until([&] { return !texts(conn).empty(); }));
    if (c.how) old.inbox.settle(*c.how);
    ASSERT_TRUE(runtime_.block_on(mgr->send_to_session("42", GetFile{"g", "marker.txt"})).ok());
    ASSERT_TRUE(server_.wait_until([&] { return received_text_with(conn, "marker.txt"); }));
    EXPECT_EQ(received_text_with(conn, R"("path":"x.txt")"), c.replayed);
    EXPECT_EQ(count_lines(held_up) - held_up_before, c.how ? 0u : 1u);
    EXPECT_TRUE(server_.wait_until([&] { return outbox_paths().empty(); }));
    old = SessionEnds{};
    (void)runtime_.block_on(mgr->stop_session("42"));
  }
}

// Senders race a stop: every accepted edit is sent on the connection or on the outbox (or
// both, when no answer to it came before the stop), and each sender's edits keep their
// order across the two.
TEST_F(SessionLoopTest, EditsAcceptedAroundAStopAreSentOrKeptOnce) {
  // The service, busy reading the edits, answers a Ping late: well within a Ping's reply time.
  rt::ScopedTimeScale slower(0.1);
  constexpr int kSenders = 4, kEach = 150;
  auto mgr = new_sync_manager(store_);
  start(*mgr, server_.ws_url());
  ASSERT_TRUE(server_.wait_until([&] { return !texts(0).empty(); }));
  auto sender = [](std::shared_ptr<SyncManager> mgr, int s) -> rt::Task<void> {
    const std::string body(16 << 10, 'b');
    for (int i = 0; i < kEach; ++i) {
      std::string path = std::to_string(s) + "/" + std::to_string(i);
      ClientMessage m = i % 3 == 2 ? ClientMessage{DeleteFile{"d", path, std::nullopt}}
                                   : ClientMessage{PutFile{"p", path, body, Encoding::Utf8, std::nullopt}};
      Status st = co_await mgr->send_or_enqueue("42", std::move(m));
      EXPECT_TRUE(st.ok());
    }
  };
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) threads.emplace_back([&, s] { runtime_.block_on(sender(mgr, s)); });
  ASSERT_TRUE(server_.wait_until([&] { return texts(0).size() > 60; }));
  (void)runtime_.block_on(mgr->stop_session("42"));
  for (auto& t : threads) t.join();
  ASSERT_TRUE(sink_.wait_for_count("sync://disconnected", 1));
  ASSERT_TRUE(server_.wait_until([&] { return server_.closed(0); }));

  std::vector<std::vector<int>> seen(kSenders);
  auto note = [&](const std::string& path) {
    const auto slash = path.find('/');
    seen[std::stoi(path.substr(0, slash))].push_back(std::stoi(path.substr(slash + 1)));
  };
  const auto frames = texts(0);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const auto at = frames[i].payload.find(R"("path":")");
    ASSERT_NE(at, std::string::npos);
    const auto from = at + 8;
    note(frames[i].payload.substr(from, frames[i].payload.find('"', from) - from));
  }
  // What was sent is each sender's first edits in order; what is kept is its last ones in
  // order, from no later than the first edit not sent: an edit sent and not answered before
  // the stop is kept too, so nothing is lost and the next session sends it again.
  std::vector<std::vector<int>> sent = seen;
  std::vector<std::vector<int>> kept(kSenders);
  auto rows = store_->read_outbox("42", -1);
  for (auto& r : *rows) {
    const auto slash = r.path.find('/');
    kept[std::stoi(r.path.substr(0, slash))].push_back(std::stoi(r.path.substr(slash + 1)));
  }
  for (int s = 0; s < kSenders; ++s) {
    SCOPED_TRACE(s);
    for (std::size_t i = 0; i < sent[s].size(); ++i) ASSERT_EQ(sent[s][i], static_cast<int>(i));
    const int first_kept = kept[s].empty() ? kEach : kept[s].front();
    ASSERT_LE(first_kept, static_cast<int>(sent[s].size()));
    for (std::size_t i = 0; i < kept[s].size(); ++i) ASSERT_EQ(kept[s][i], first_kept + static_cast<int>(i));
    ASSERT_EQ(first_kept + static_cast<int>(kept[s].size()), kEach);
  }
}

TEST_F(SessionLoopTest, PingsEveryKeepAliveIntervalFromTheConnectionsStart) {
  launch(server_.ws_url());
  ASSERT_TRUE(server_.wait_until([&] { return !texts(0).empty(); }));
  // Stamped by the client before its keep-alive starts, so the bounds hold however late the
  // service gets to read each frame.
  const auto connected = sink_.named("sync://connected").at(0).at;
  ASSERT_TRUE(server_.wait_until([&] {
    std::size_t n = 0;
    for (auto& f : server_.received(0)) n += f.op == WsOp::Ping;
    return n >= 3;
  }));
  stop();
  ASSERT_TRUE(wait_done());
  std::vector<Clock::time_point> pings;
  std::set<std::string> payloads;  // each Ping's own, so that only its Pong answers it
  for (auto& f : server_.received(0))
    if (f.op == WsOp::Ping) {
      pings.push_back(f.at);
      EXPECT_TRUE(payloads.insert(f.payload).second) << f.payload;
    }
  const auto period = rt::scaled(KEEPALIVE_INTERVAL);
  EXPECT_GE(pings[0] - connected, period);
  for (std::size_t i = 1; i < pings.size(); ++i) EXPECT_GE(pings[i] - connected, period * static_cast<int>(i + 1));
}

// A put that takes ten keep-alive intervals to go (over a link that carries 1 MiB/s up)
// is followed by one Ping, not by one for each interval it took.
TEST_F(SessionLoopTest, OnePingFollowsASendThatOutlastedSeveralIntervals) {
  testing::SlowLink link(server_.data_plane().port(), {1u << 20, 0});
  launch("ws://127.0.0.1:" + std::to_string(link.port()) + "/sync");
  ASSERT_TRUE(server_.wait_until([&] { return !texts(0).empty(); }));
  ASSERT_TRUE(handle_.send(PutFile{"big", "big.txt", std::string(2u << 20, 'x'), Encoding::Utf8, std::nullopt}));
  ASSERT_TRUE(server_.wait_until([&] { return received_text_with(0, R"("path":"big.txt")"); }, 60s));
  const auto period = rt::scaled(KEEPALIVE_INTERVAL);
  // The one after the put, and the next interval's.
  auto pings_after = [&](Clock::time_point from) {
    std::vector<Clock::time_point> out;
    for (auto& f : server_.received(0))
      if (f.op == WsOp::Ping && f.at >= from) out.push_back(f.at);
    return out;
  };
  Clock::time_point put_at{};
  for (auto& f : texts(0))
    if (f.payload.find(R"("path":"big.txt")") != std::string::npos) put_at = f.at;
  ASSERT_TRUE(server_.wait_until([&] { return pings_after(put_at).size() >= 2; }));
  stop();
  ASSERT_TRUE(wait_done());
  const std::vector<Clock::time_point> after = pings_after(put_at);
  std::size_t at_once = 0;
  for (const auto at : after) at_once += at - put_at < period / 2;
  // One. The service stamps a frame when its reader takes it, so a loaded machine that
  // holds that reader for a few intervals shows the next interval's Pings with it, up to
  // three or four; a burst, one for each interval the 2 s send outlasted, is ten.
  EXPECT_LE(at_once, 4u) << after.size() << " Pings after the put";
}

// A service that answers the upgrade, sends part of a frame and then only keeps its
// socket open: once a Ping has gone a reply time without one byte coming back, the
// connection has failed, and the next one follows the back-off.
TEST_F(SessionLoopTest, AServiceThatFallsSilentIsDroppedWhenAPingGoesUnanswered) {
  WsAttempt silent;
  silent.greeting_bytes = std::string("\x81\x7e\x01\x00", 4) + std::string(100, 'x');  // 100 of 256 bytes
  silent.stall = true;
  server_.script(silent);
  launch(server_.ws_url());
  const auto first_ping_and_reply = rt::scaled(KEEPALIVE_INTERVAL + kPingReplyDeadline);
  ASSERT_TRUE(sink_.wait_for_count("sync://disconnected", 1,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(first_ping_and_reply) + 5s));
  ASSERT_TRUE(sink_.wait_for_count("sync://connected", 2));
  ASSERT_TRUE(server_.wait_until([&] { return !texts(1).empty(); }));
  stop();
  ASSERT_TRUE(wait_done());

  const auto conn = sink_.named("sync://connected");
  const auto disc = sink_.named("sync://disconnected");
  EXPECT_GE(disc[0].at - conn[0].at, first_ping_and_reply);
  // The closed socket ends the loop on whichever side meets it first: the read, or a Ping
  // being written just then.
  EXPECT_TRUE(cap_.contains(log::Level::Warn, "[sync] inbound stream error: ") ||
              cap_.contains(log::Level::Warn, "[sync] keepalive ping failed: "));
  // It lived past the short-lived mark: the shortest back-off, no failure counted.
  EXPECT_GE(conn[1].at - disc[0].at, rt::scaled(std::chrono::milliseconds(INITIAL_BACKOFF_MS)));
  EXPECT_EQ(count_lines("short-lived"), 0u);
}

// Messages come far faster than they are dispatched (a web client slow over each file):
// the client stops reading while the undispatched ones pass the bound, so the service's
// sends back up in TCP. Here a big message passes the bound after a run of small ones, so
// reading stays stopped while the small ones are dispatched, longer than a Ping's reply
// time: the Pings still go out, and their replies, unread behind the stop, do not count
// against the connection. Then every message is dispatched, in order, on that connection.
TEST_F(SessionLoopTest, ReadingStopsWhileUndispatchedMessagesPassTheBound) {
  const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(rt::scaled(kPingReplyDeadline)) * 3 / 2;
  SlowSink slow(sink_, pause);
  struct Hurry {
    SlowSink& sink;
    ~Hurry() { sink.hurry(); }
  } hurry_at_end{slow};
  net::WsSettings ws;
  ws.max_queued_bytes = 1u << 20;
  launch(server_.ws_url(), &slow, ws);
  ASSERT_TRUE(server_.wait_until([&] { return !texts(0).empty(); }));

  constexpr int kSmall = 12, kBig = 32;
  const std::string small(1u << 10, 's'), big(4u << 20, 'b');
  std::size_t total = 0;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < kSmall + kBig; ++i) {
    const std::string& content = i < kSmall ? small : big;
    std::string m = R"({"type":"file_content","request_id":"r)" + std::to_string(i) +
                    R"(","path":"a.txt","content":")" + content + R"(","encoding":"utf-8","content_hash":"h","size":)" +
                    std::to_string(content.size()) + R"(,"is_binary":false,"truncated":false})";
    total += m.size();
    sizes.push_back(m.size());
    server_.send_text(0, std::move(m));
  }
  const std::size_t pings_before = pings(0);
  ASSERT_TRUE(server_.wait_until([&] { return pings(0) >= pings_before + 4; }, 60s));
  // What the service got out and the client has not dispatched: the bound, a message over
  // it and the one being dispatched, beside what the loopback's socket buffers hold.
  const std::size_t unsent = server_.unsent_bytes(0);
  const std::size_t dispatched_count = sink_.named("sync://file_content").size();
  std::size_t dispatched = 0;
  for (std::size_t i = 0; i < dispatched_count; ++i) dispatched += sizes[i];
  EXPECT_LT(total - unsent - dispatched, 64u << 20) << "total " << total << ", unsent " << unsent;
  EXPECT_TRUE(sink_.named("sync://disconnected").empty());

  slow.hurry();
  ASSERT_TRUE(sink_.wait_for_count("sync://file_content", kSmall + kBig, 120s));
  const auto got = sink_.named("sync://file_content");
  for (int i = 0; i < kSmall + kBig; ++i) {
    ASSERT_NE(got[static_cast<std::size_t>(i)].payload.find(R"("request_id":"r)" + std::to_string(i) + R"(")"),
              std::string::npos)
        << i;
  }
  // Read out to the last byte; the service's answer to a Ping that just came may still
  // be on its way.
  EXPECT_TRUE(server_.wait_until([&] { return server_.unsent_bytes(0) == 0; })) << server_.unsent_bytes(0);
  EXPECT_TRUE(sink_.named("sync://disconnected").empty());
  EXPECT_EQ(server_.connections(), 1u);
  stop();
  ASSERT_TRUE(wait_done());
}

TEST_F(SessionLoopTest, CancelBeforeTheFirstAttempt) {
  auto shared = std::make_shared<SessionShared>("42", "Game", dir_.path(), known_, server_.ws_url(),
                                                mirror::EngineKind::Godot);
  SessionEnds ends = make_session_ends(shared, store_);
  ends.handle.cancel.reset();  // dropped without a value
  runtime_.block_on(run_sync_session(sink_, shared, std::move(ends.inbox), store_, std::move(ends.cancel)));
  EXPECT_TRUE(cap_.contains(log::Level::Info, "[sync] session cancelled for game=42"));
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_TRUE(server_.upgrades().empty());
}

TEST(SessionLoopTls, SubscribesOverWssWithTheTrustedCaAndFailsWithAnUnknownOne) {
  rt::ScopedTimeScale scale(kScale);
  log::Capture cap;
  testing::TempDir dir;
  testing::fake::FakeDataPlane::Options tls_on;
  tls_on.tls = true;
  FakeSyncService server(tls_on);
  TimedSink sink;
  auto store = *store::open_memory_store();
  auto known = std::make_shared<watcher::KnownHashes>();
  std::vector<SessionHandle> handles;
  {
    rt::Runtime runtime{rt::Runtime::Options{.workers = 2, .blocking_threads = 1}};
    auto run = [&](std::string path, net::WsSettings ws) {
      auto shared = std::make_shared<SessionShared>("42", "Game", dir.path(), known, server.ws_url(path),
                                                    mirror::EngineKind::Godot);
      SessionEnds ends = make_session_ends(shared, store);
      handles.push_back(std::move(ends.handle));
      runtime.spawn(run_sync_session(sink, shared, std::move(ends.inbox), store, std::move(ends.cancel), ws));
    };
    net::WsSettings trusted;
    trusted.tls.extra_ca_pem = server.ca_pem();
    run("/trusted", trusted);
    ASSERT_TRUE(sink.wait_for_count("sync://connected", 1));
    ASSERT_TRUE(server.wait_until([&] { return !server.received(0).empty(); }));
    EXPECT_EQ(server.received(0)[0].payload, R"({"type":"subscribe","protocol_version":1})");
    handles.back().cancel->fire();
    ASSERT_TRUE(sink.wait_for_count("sync://disconnected", 1));

    run("/untrusted", net::WsSettings{});
    ASSERT_TRUE(sink.wait_for_count("sync://error", 1));
    handles.back().cancel->fire();
    // The scaled back-off is short: the cancel meets either the wait or the next attempt.
    ASSERT_TRUE(server.wait_until([&] {
      return cap.contains(log::Level::Info, "[sync] cancel during backoff") ||
             cap.contains(log::Level::Info, "[sync] session cancelled");
    }));
  }
  EXPECT_EQ(sink.named("sync://connected").size(), 1u);
  EXPECT_EQ(server.connections(), 1u);
}

// ---- start_session ------------------------------------------------------------------------

TEST_F(SessionLoopTest, StartSessionRegistersAndReplacesAndPicksUpANewUrl) {
  auto mgr = new_sync_manager(store_);
  start(*mgr, server_.ws_url("/first"));
  ASSERT_TRUE(sink_.wait_for_count("sync://connected", 1));
  start(*mgr, server_.ws_url("/second"));
  ASSERT_TRUE(sink_.wait_for_count("sync://connected", 2));
  ASSERT_TRUE(sink_.wait_for_count("sync://disconnected", 1));  // the first, cancelled

  server_.refuse_next(503);
  ASSERT_TRUE(runtime_.block_on(mgr->send_to_session("42", GetFile{"g", "x.txt"})).ok());
  ASSERT_TRUE(server_.wait_until([&] { return texts(1).size() >= 2; }));
  EXPECT_EQ(texts(1)[1].payload, R"({"type":"get_file","request_id":"g","path":"x.txt"})");

  // The first connection is gone; the map holds the second session only.
  ASSERT_TRUE(server_.wait_until([&] { return server_.closed(0); }));
  auto current = runtime_.block_on(mgr->session_shared("42"));
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(runtime_.block_on(current->current_ws_url()), server_.ws_url("/second"));

  // A new URL leaves the live connection alone; it is used after this one drops (refused
  // once first).
  ASSERT_TRUE(runtime_.block_on(mgr->update_session_url("42", server_.ws_url("/third"))).ok());
  ASSERT_TRUE(runtime_.block_on(mgr->send_to_session("42", GetFile{"g2", "y.txt"})).ok());
  ASSERT_TRUE(server_.wait_until([&] { return texts(1).size() >= 3; }));
  EXPECT_EQ(texts(1)[2].payload, R"({"type":"get_file","request_id":"g2","path":"y.txt"})");
  EXPECT_FALSE(server_.closed(1));
  EXPECT_EQ(server_.connections(), 2u);
  server_.drop(1);
  ASSERT_TRUE(sink_.wait_for_count("sync://connected", 3));
  auto ups = server_.upgrades();
  ASSERT_GE(ups.size(), 4u);
  EXPECT_EQ(ups[0].target, "/first");
  EXPECT_EQ(ups[1].target, "/second");
  EXPECT_EQ(ups[3].target, "/third");
  (void)runtime_.block_on(mgr->stop_session("42"));
  ASSERT_TRUE(sink_.wait_for_count("sync://disconnected", 3));
}

}  // namespace
}  // namespace velmor::sync
