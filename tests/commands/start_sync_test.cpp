#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "command_fixture.hpp"
#include "fake_sync_service/fake_sync_service.hpp"
#include "log/log.hpp"
#include "mirror/hashing.hpp"
#include "platform/folder_watcher.hpp"
#include "runtime/timing.hpp"

namespace velmor::commands::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using velmor::testing::fake::FakeSyncService;
using velmor::testing::fake::WsOp;
using velmor::testing::read_file;
using velmor::testing::write_file;

// Locks the manager's watcher collection only long enough to read its size; watchers() below runs
// this coroutine to completion from the test thread.
rt::Task<std::size_t> watcher_count(watcher::WatcherManager& m) {
  auto watchers = co_await m.watchers.lock();
  co_return watchers->size();
}

// A linked game "1" whose sync runs against a fake sync service on loopback.
class StartSyncTest : public LinkedGameTest {
 protected:
  // Every session gone before the server goes: a replaced session may still finish a
  // connection attempt after its stop, and the server must see that one close too.
  void TearDown() override {
    (void)call("stop_sync", {{"gameId", "1"}});
    // Checks only the connections counted at this moment, so a connection that opens afterwards is
    // caught by the outer loop.
    auto all_closed = [&] {
      for (std::size_t i = 0; i < server_.connections(); ++i)
        if (!server_.closed(i)) return false;
      return true;
    };
    std::size_t seen = 0;
    // Repeats until the connection count is unchanged across one wait and a 100ms pause. For
    // example, 2 seen, then a third arrives during the pause: the loop runs again and waits for
    // that third close too.
    do {
      seen = server_.connections();
      EXPECT_TRUE(server_.wait_until(all_closed));
      std::this_thread::sleep_for(100ms);
    } while (server_.connections() != seen);
  }

  // The token travels in the query string of the upgrade target, which the tests read back through
  // upgrades().
  std::string url(const std::string& token) const { return server_.ws_url("/sync/1?token=" + token); }
  json start_args(const std::string& token, const std::string& game = "1") const {
    return {{"gameId", game}, {"wsUrl", url(token)}};
  }
  std::vector<std::string> texts(std::size_t conn) const {
    std::vector<std::string> out;
    for (auto& f : server_.received(conn))
      if (f.op == WsOp::Text) out.push_back(f.payload);
    return out;
  }
  // A text frame on that connection that begins with `prefix`.
  bool wait_frame(std::size_t conn, const std::string& prefix) const {
    return server_.wait_until([&] {
      // Stays false until the server has at least conn+1 connections, so a test can wait on an
      // index that does not exist yet.
      if (server_.connections() <= conn) return false;
      for (auto& t : texts(conn))
        if (t.starts_with(prefix)) return true;
      return false;
    });
  }
  // The subscribe frame is the sign that a session has connected and is live on that connection.
  bool wait_subscribed(std::size_t conn) const { return wait_frame(conn, R"({"type":"subscribe")"); }
  std::size_t watchers() { return runtime_.block_on(watcher_count(*state_->watcherMgr)); }
  std::optional<mirror::EngineKind> session_kind(const std::string& game = "1") {
    return runtime_.block_on(state_->syncMgr->session_engine_kind(game));
  }
  // How many local-change events name `path`.
  static std::size_t count_changes(const std::vector<velmor::testing::RecordedEvent>& events,
                                   const std::string& path) {
    std::size_t n = 0;
    for (auto& e : events)
      n += e.name == "sync://local_change" && e.payload.find("\"path\":\"" + path + "\"") != std::string::npos;
    return n;
  }
  std::size_t local_changes(const std::string& path) const { return count_changes(events_->events(), path); }
  bool wait_local_change(const std::string& path) const {
    return events_->wait_until([&](const auto& events) { return count_changes(events, path) >= 1; });
  }

  // Declared before server_, so it is constructed first and destroyed last, and holds the 0.1 time
  // scale for every step of each test, TearDown included.
  rt::ScopedTimeScale scale_{0.1};
  FakeSyncService server_;
};

TEST_F(StartSyncTest, StartsTheSessionAndTheWatcherAndLogsTheStart) {
  log::Capture logs;
  // A successful start answers with null.
  EXPECT_TRUE(value("start_sync", start_args("a")).is_null());
  ASSERT_TRUE(wait_subscribed(0));
  EXPECT_EQ(server_.upgrades()[0].target, "/sync/1?token=a");
  EXPECT_EQ(watchers(), 1u);
  EXPECT_EQ(session_kind(), mirror::EngineKind::Godot);

  // Exactly these two Info lines from the commands target, in this order; any extra Info line from
  // that target fails the comparison.
  const std::vector<std::string> expected = {
      "[start_sync] game=1 engine=Godot",
      "[start_sync] starting sync session for game=1 engine_name=Game local_path=" + mirror().string(),
  };
  std::vector<std::string> seen;
  for (const auto& l : logs.lines())
    if (l.target == "velmor::commands" && l.level == log::Level::Info) seen.push_back(l.message);
  EXPECT_EQ(seen, expected);
  // The token is in the URL passed to start_sync, yet no captured line of any level or target may
  // contain it.
  for (const auto& l : logs.lines()) EXPECT_EQ(l.message.find("token=a"), std::string::npos) << l.message;
}

// Only "web" in any letter case gives Web. A longer or shorter string, a leading space, an empty
// string, JSON null or an absent key all give Godot.
TEST_F(StartSyncTest, EngineKindIsWebOnlyForTheThreeLettersInAnyCase) {
  struct Case {
    std::optional<json> kind;  // none: the key is absent
    mirror::EngineKind expected;
  };
  const Case cases[] = {
      {"web", mirror::EngineKind::Web},      {"WEB", mirror::EngineKind::Web},
      {"wEb", mirror::EngineKind::Web},      {"webx", mirror::EngineKind::Godot},
      {"we", mirror::EngineKind::Godot},     {"", mirror::EngineKind::Godot},
      {" web", mirror::EngineKind::Godot},   {nullptr, mirror::EngineKind::Godot},
      {std::nullopt, mirror::EngineKind::Godot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind ? c.kind->dump() : "absent");
    json args = start_args("k");
    // The key is left out entirely for the nullopt case rather than set to null, which is a
    // separate case in the table.
    if (c.kind) args["engineKind"] = *c.kind;
    log::Capture logs;
    EXPECT_TRUE(value("start_sync", args).is_null());
    EXPECT_EQ(session_kind(), c.expected);
    EXPECT_TRUE(logs.contains(log::Level::Info, std::string("[start_sync] game=1 engine=") +
                                                    (c.expected == mirror::EngineKind::Web ? "Web" : "Godot")));
  }
  // Nine successive starts for the same game leave a single watcher, so each start replaces the
  // one before.
  EXPECT_EQ(watchers(), 1u);
}

TEST_F(StartSyncTest, ASecondStartReplacesTheSessionAndTheWatcher) {
  EXPECT_TRUE(value("start_sync", start_args("a")).is_null());
  ASSERT_TRUE(wait_subscribed(0));
  EXPECT_TRUE(value("start_sync", start_args("b")).is_null());
  ASSERT_TRUE(wait_subscribed(1));
  // The first connection is closed by the replaced session, while the second stays open.
  EXPECT_TRUE(server_.wait_until([&] { return server_.closed(0); }));
  EXPECT_FALSE(server_.closed(1));
  EXPECT_EQ(server_.upgrades()[1].target, "/sync/1?token=b");
  EXPECT_EQ(watchers(), 1u);

  // One watcher left: a local edit is reported once.
  write_file(mirror() / "a.gd", "edited");
  ASSERT_TRUE(wait_local_change("a.gd"));
  // Gives a second watcher, if one were left over, time to report the same edit, so that the count
  // of 1 below is meaningful.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(local_changes("a.gd"), 1u);
  // No reconnects beyond the two starts.
  EXPECT_EQ(server_.connections(), 2u);
}

TEST_F(StartSyncTest, ANewUrlIsUsedAtTheNextConnection) {
  EXPECT_TRUE(value("start_sync", start_args("old")).is_null());
  ASSERT_TRUE(wait_subscribed(0));
  // Changes only the URL used for the next connection attempt; the live connection is not dropped.
  EXPECT_TRUE(value("update_sync_url", {{"gameId", "1"}, {"wsUrl", url("new")}}).is_null());
  // The connection stands until the server ends it.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(server_.closed(0));
  // A server-side drop makes the session reconnect, and that reconnect carries the new token.
  server_.drop(0);
  ASSERT_TRUE(wait_subscribed(1));
  EXPECT_EQ(server_.upgrades()[1].target, "/sync/1?token=new");

  EXPECT_TRUE(value("stop_sync", {{"gameId", "1"}}).is_null());
  EXPECT_TRUE(server_.wait_until([&] { return server_.closed(1); }));
  EXPECT_EQ(watchers(), 0u);
  // Once stopped, there is no session left to update, so the command fails with this text.
  EXPECT_EQ(error("update_sync_url", {{"gameId", "1"}, {"wsUrl", url("x")}}), "No active sync session for 1");
}

TEST_F(StartSyncTest, AFolderThatCannotBeWatchedLeavesTheSessionRunning) {
  EXPECT_TRUE(value("start_sync", start_args("a")).is_null());
  ASSERT_TRUE(wait_subscribed(0));
  // Removing the mirror folder makes the next start's watch fail, while the running session is
  // untouched.
  fs::remove_all(mirror());

  // The text the folder watcher itself gives for the missing folder.
  auto probe = platform::RecursiveWatcher::create([](platform::WatchItem) {});
  ASSERT_TRUE(probe.ok()) << probe.error();
  Status direct = (*probe)->watch(mirror());
  ASSERT_FALSE(direct.ok());

  EXPECT_EQ(error("start_sync", start_args("b")), direct.error());
  EXPECT_EQ(watchers(), 0u);  // the old watcher was stopped first
  // Even though the start reported an error, the new session came up on a second connection and
  // forwards commands, as the get_file frame shows.
  ASSERT_TRUE(wait_subscribed(1));
  EXPECT_TRUE(value("request_file", {{"gameId", "1"}, {"requestId", "r1"}, {"path", "a.gd"}}).is_null());
  EXPECT_TRUE(wait_frame(1, R"({"type":"get_file","request_id":"r1","path":"a.gd"})"));
}

TEST_F(StartSyncTest, RefusedStartsChangeNothing) {
  EXPECT_TRUE(value("start_sync", start_args("a")).is_null());
  ASSERT_TRUE(wait_subscribed(0));

  log::Capture logs;
  struct Case {
    json args;
    std::string text;
  };
  // The first three cases fail argument parsing, naming the offending key. The last passes parsing
  // but fails because game "2" has no link, and only that one is expected as a Warn line below.
  const Case cases[] = {
      {{{"wsUrl", url("b")}},
       "invalid args `gameId` for command `start_sync`: command start_sync missing required key gameId"},
      {{{"gameId", 1}, {"wsUrl", url("b")}},
       "invalid args `gameId` for command `start_sync`: invalid type: integer `1`, expected a string"},
      {{{"gameId", "1"}, {"wsUrl", url("b")}, {"engineKind", 1}},
       "invalid args `engineKind` for command `start_sync`: invalid type: integer `1`, expected a string"},
      {start_args("b", "2"), "Game 2 is not linked to a local folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(error("start_sync", c.args), c.text) << c.args.dump();
  EXPECT_TRUE(logs.contains(log::Level::Warn, "[start_sync] Game 2 is not linked to a local folder"));

  // Gives any session a refused start might have begun time to connect, before the counts are
  // checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_.connections(), 1u);
  EXPECT_FALSE(server_.closed(0));
  EXPECT_EQ(watchers(), 1u);
  // Game "2" never got a session.
  EXPECT_FALSE(session_kind("2"));
}

TEST_F(StartSyncTest, UnlinkStopsTheSyncAndLeavesTheFiles) {
  write_file(mirror() / "keep.gd", "x");
  // Records keep.gd as synced, so that the unlink below has a manifest row to clear.
  ASSERT_TRUE(store().put_synced_hash("1", "keep.gd", mirror::sha256_hex("x")).ok());
  EXPECT_TRUE(value("start_sync", start_args("a")).is_null());
  ASSERT_TRUE(wait_subscribed(0));

  EXPECT_TRUE(value("unlink_game", {{"gameId", "1"}}).is_null());
  EXPECT_TRUE(server_.wait_until([&] { return server_.closed(0); }));
  EXPECT_EQ(watchers(), 0u);
  EXPECT_FALSE(session_kind());
  // get_link answers an optional, and it is now empty. The synced-file rows are gone too, yet the
  // file on disk keeps its content.
  EXPECT_FALSE(*store().get_link("1"));
  EXPECT_EQ(*store().count_synced_files("1"), 0);
  EXPECT_EQ(read_file(mirror() / "keep.gd"), "x");
}

TEST_F(StartSyncTest, OwnWritesAreNotReportedBack) {
  EXPECT_TRUE(value("start_sync", start_args("a")).is_null());
  ASSERT_TRUE(wait_subscribed(0));

  // Passing the hash of the written content lets the session recognise this write as its own, so
  // the watcher's view of it is not reported as a local change.
  const json written = value("write_local_mirror_file", {{"gameId", "1"},
                                                         {"path", "scenes/main.tscn"},
                                                         {"content", "[gd_scene]"},
                                                         {"encoding", "utf-8"},
                                                         {"contentHash", mirror::sha256_hex("[gd_scene]")}});
  EXPECT_EQ(written["wrote"], true);
  EXPECT_TRUE(value("push_local_edit", {{"gameId", "1"},
                                        {"requestId", "p1"},
                                        {"path", "player.gd"},
                                        {"content", "extends Node\n"},
                                        {"encoding", "utf-8"}})
                  .is_null());
  // The pushed edit reaches the live session without an expected hash.
  ASSERT_TRUE(wait_frame(0, R"({"type":"put_file","request_id":"p1")"));
  for (const auto& t : texts(0)) {
    if (t.starts_with(R"({"type":"put_file")")) {
      // The frame has no expected-hash field, only request id, path, content and encoding.
      EXPECT_EQ(t, R"({"type":"put_file","request_id":"p1","path":"player.gd","content":"extends Node\n",)"
                   R"("encoding":"utf-8"})");
    }
  }
  // Its outbox copy goes once it is sent.
  EXPECT_TRUE(server_.wait_until([&] { return store().read_outbox("1", -1)->empty(); }));

  // A change by someone else, made after both, is reported; the cloud write is not.
  // push_local_edit announces its hash only after writing and hashing, so on a busy
  // machine the watcher may see that write first: no assertion on player.gd.
  write_file(mirror() / "other.gd", "by hand");
  ASSERT_TRUE(wait_local_change("other.gd"));
  // Leaves time for a late event about scenes/main.tscn before asserting there is none.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(local_changes("scenes/main.tscn"), 0u);
}

// The state store in a file on a small tmpfs of its own, which the test can fill.
class FullStoreTest : public StartSyncTest {
 protected:
  // Needs permission to mount; without it the test is skipped. GoogleTest still runs TearDown
  // after a skip, which is why mounted_ exists.
  void SetUp() override {
    fs::create_directories(data_home());
    if (::mount("tmpfs", data_home().c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "no tmpfs for the store: " << std::strerror(errno);
    mounted_ = true;
    // XDG_DATA_HOME is redirected only while the store is opened, then put back or unset, so the
    // store file lands on the tmpfs while the rest of the process keeps its own setting.
    const char* before = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("XDG_DATA_HOME", data_home().c_str(), 1);
    auto opened = store::open_state_store();
    if (saved) {
      ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    ASSERT_TRUE(opened.ok()) << opened.error();
    // The store and the sync manager that uses it are replaced before the base SetUp runs.
    state_->store = *opened;
    state_->syncMgr = sync::new_sync_manager(state_->store);
    StartSyncTest::SetUp();
  }
  void TearDown() override {
    // Nothing was mounted, so there is nothing to stop or unmount.
    if (!mounted_) return;
    // Frees the disk first, so that the stop_sync in the base TearDown can write to the store.
    empty_disk();
    StartSyncTest::TearDown();
    ::umount2(data_home().c_str(), MNT_DETACH);
  }
  fs::path data_home() const { return dir_ / "data"; }
  // Takes every free byte of the store's file system.
  void fill_disk() {
    // A 1 MiB tmpfs holds at most 256 blocks of 4096 bytes; the loop ends at the first write that
    // returns 0 or -1, which is normally the one that finds the disk full.
    const int fd = ::open((data_home() / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  void empty_disk() { fs::remove(data_home() / "filler"); }

  bool mounted_ = false;
};

// A stop that cannot keep the unsent edits says so, stops all the same, and the edits go
// out once with the next start.
TEST_F(FullStoreTest, AStopThatCannotKeepEditsSaysHowManyAndTheNextStartSendsThem) {
  // Refuses up to 200 upgrades with status 503, so the session never connects and every edit below
  // stays unsent.
  FakeSyncService refusing;
  for (int i = 0; i < 200; ++i) refusing.refuse_next(503);
  EXPECT_TRUE(value("start_sync", {{"gameId", "1"}, {"wsUrl", refusing.ws_url("/sync/1?token=t")}}).is_null());
  // Waits for the first refused upgrade, which shows the session has started trying to connect
  // before the disk is filled.
  ASSERT_TRUE(refusing.wait_until([&] { return !refusing.upgrades().empty(); }));
  fill_disk();
  constexpr int kEdits = 10;
  for (int i = 0; i < kEdits; ++i) {
    EXPECT_TRUE(value("push_local_edit", {{"gameId", "1"}, {"requestId", "web-" + std::to_string(i)},
                                          {"path", "e" + std::to_string(i) + ".gd"}, {"content", "edit " + std::to_string(i)},
                                          {"encoding", "utf-8"}})
                    .is_null());
  }

  // The stop counts the 10 edits it could not store and appends SQLite's own text, yet it still
  // removes the watcher and the session.
  const std::string text = error("stop_sync", {{"gameId", "1"}});
  EXPECT_EQ(text,
            "Sync stopped, but 10 unsent edits could not be written to the outbox; they are kept until sync starts "
            "again: database or disk is full");
  EXPECT_EQ(watchers(), 0u);
  EXPECT_EQ(session_kind(), std::nullopt);

  empty_disk();
  // The new start goes to the working server_, which is why its connection index is 0.
  EXPECT_TRUE(value("start_sync", start_args("b")).is_null());
  // 11 text frames: the first one, then the 10 edits.
  ASSERT_TRUE(server_.wait_until([&] { return texts(0).size() >= 1 + kEdits; }));
  ASSERT_TRUE(server_.wait_until([&] { return store().read_outbox("1", -1)->empty(); }));
  EXPECT_TRUE(value("stop_sync", {{"gameId", "1"}}).is_null());
  ASSERT_TRUE(server_.wait_until([&] { return server_.closed(0); }));
  const std::vector<std::string> got = texts(0);
  // Exactly 11 after the stop, so no edit was sent twice. The edits follow in push order, e0 to
  // e9, at indices 1 to 10.
  ASSERT_EQ(got.size(), 1u + kEdits);  // each once
  for (int i = 0; i < kEdits; ++i) {
    SCOPED_TRACE(i);
    const std::string& m = got[1 + static_cast<std::size_t>(i)];
    EXPECT_NE(m.find(R"("path":"e)" + std::to_string(i) + R"(.gd")"), std::string::npos) << m;
    EXPECT_NE(m.find(R"("content":"edit )" + std::to_string(i) + R"(")"), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace velmor::commands::testing
