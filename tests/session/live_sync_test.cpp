// A game's sync as start_sync wires it: the session against the fake service and the real
// watcher on a real mirror folder, with the test playing the web client's part.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_sync_service/fake_sync_service.hpp"
#include "log/log.hpp"
#include "mirror/hashing.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"
#include "support/temp_dir.hpp"
#include "sync/session_loop.hpp"
#include "timed_sink.hpp"
#include "watcher/watcher_loop.hpp"
#include "watcher/watcher_manager.hpp"

namespace velmor::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fake::FakeSyncService;
using testing::fake::Reply;
using testing::fake::WsOp;

using velmor::testing::read_file;
using velmor::testing::write_file;

std::string quoted_path(const std::string& path) { return R"("path":")" + path + R"(")"; }

class LiveSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_->upsert_link("42", "Game", dir_.path()).ok()); }

  // start_sync and stop_sync, in their order.
  void start_sync() {
    (void)runtime_.block_on(start_session(*mgr_, *sink_, "42", "Game", dir_.path(), watchers_->known_hashes,
                                    server_.ws_url("/api/sync/42?token=T"), mirror::EngineKind::Godot));
    Status watched = runtime_.block_on(watcher::start_watcher(*watchers_, sink_, "42", dir_.path(),
                                                              mirror::EngineKind::Godot));
    ASSERT_TRUE(watched.ok()) << watched.error();
  }
  void stop_sync() {
    (void)runtime_.block_on(mgr_->stop_session("42"));
    runtime_.block_on(watcher::stop_watcher(*watchers_, "42"));
  }

  std::vector<TimedSink::Event> local_changes(const std::string& path) const {
    std::vector<TimedSink::Event> out;
    for (auto& e : sink_->named("sync://local_change"))
      if (e.payload.find(quoted_path(path)) != std::string::npos) out.push_back(e);
    return out;
  }
  bool wait_local_change(const std::string& path) const {
    return server_.wait_until([&] { return !local_changes(path).empty(); });
  }
  // The web client's answer to a local change: read the file and push it inline.
  Status push_local_edit(const std::string& path) {
    PutFile put{"edit-" + path, path, read_file(dir_ / path), Encoding::Utf8, std::nullopt};
    return runtime_.block_on(mgr_->send_or_enqueue("42", std::move(put)));
  }
  // What write_local_mirror_file does with a cloud file: the hash is known first, then
  // the content goes in through a temporary file.
  void write_cloud_file(const std::string& path, const std::string& content) {
    runtime_.block_on(watcher::record_known_hash(*watchers_->known_hashes, "42", path, mirror::sha256_hex(content)));
    const fs::path target = dir_ / path;
    fs::path tmp = target;
    tmp += ".sync.tmp";
    write_file(tmp, content);
    fs::rename(tmp, target);
  }

  std::vector<std::string> texts(std::size_t conn) const {
    std::vector<std::string> out;
    for (auto& f : server_.received(conn))
      if (f.op == WsOp::Text) out.push_back(f.payload);
    return out;
  }
  std::optional<testing::fake::WsFrame> text_with(std::size_t conn, const std::string& part) const {
    for (auto& f : server_.received(conn))
      if (f.op == WsOp::Text && f.payload.find(part) != std::string::npos) return f;
    return std::nullopt;
  }
  bool wait_text(std::size_t conn, const std::string& part) const {
    return server_.wait_until([&] { return text_with(conn, part).has_value(); });
  }

  rt::ScopedTimeScale scale_{0.1};
  log::Capture cap_;
  testing::TempDir dir_;
  FakeSyncService server_;
  std::shared_ptr<TimedSink> sink_ = std::make_shared<TimedSink>();
  std::shared_ptr<store::StateStore> store_ = *store::open_memory_store();
  std::shared_ptr<SyncManager> mgr_ = new_sync_manager(store_);
  watcher::WatcherManagerRef watchers_ = watcher::new_watcher_manager();
  // Last: stopped first, while everything its tasks use is still there.
  rt::Runtime runtime_{rt::Runtime::Options{.workers = 4, .blocking_threads = 2}};
};

TEST_F(LiveSyncTest, EditsTravelBothWaysAndWaitInTheOutboxOrTheQueueWhileDisconnected) {
  const std::string big = testing::fake::pattern_bytes(0, 300000);
  server_.data_plane().route("GET", "/api/files/big", Reply::bytes(std::make_shared<std::string>(big)));
  start_sync();
  ASSERT_TRUE(server_.wait_until([&] { return !texts(0).empty(); }));
  EXPECT_EQ(texts(0)[0], R"({"type":"subscribe","protocol_version":1})");

  // 1. A local edit reaches the service as a put.
  write_file(dir_ / "scripts/player.gd", "extends Node\n");
  ASSERT_TRUE(wait_local_change("scripts/player.gd"));
  ASSERT_TRUE(push_local_edit("scripts/player.gd").ok());
  ASSERT_TRUE(wait_text(0, quoted_path("scripts/player.gd")));
  EXPECT_EQ(text_with(0, quoted_path("scripts/player.gd"))->payload,
            R"({"type":"put_file","request_id":"edit-scripts/player.gd","path":"scripts/player.gd",)"
            R"("content":"extends Node\n","encoding":"utf-8"})");

  // 2. Cloud content lands in the folder without coming back as a local change: inline
  //    through the web client's write, and by reference through the download.
  const std::string scene = "[gd_scene format=3]\n";
  server_.send_text(0, R"({"type":"file_content","request_id":"r1","path":"scenes/main.tscn","content":")" +
                           std::string("[gd_scene format=3]\\n") + R"(","encoding":"utf-8","content_hash":")" +
                           mirror::sha256_hex(scene) + R"(","size":)" + std::to_string(scene.size()) + "}");
  ASSERT_TRUE(sink_->wait_for_count("sync://file_content", 1));
  write_cloud_file("scenes/main.tscn", scene);
  server_.send_text(0, R"({"type":"file_ref","request_id":"r2","path":"assets/big.png","size":)" +
                           std::to_string(big.size()) + R"(,"content_hash":")" + mirror::sha256_hex(big) +
                           R"(","url":"/files/big?sig=1","is_binary":true})");
  ASSERT_TRUE(sink_->wait_for_count("sync://file_mirrored", 1));
  EXPECT_NE(sink_->named("sync://file_mirrored")[0].payload.find(R"("ok":true)"), std::string::npos)
      << sink_->named("sync://file_mirrored")[0].payload;
  EXPECT_EQ(read_file(dir_ / "scenes/main.tscn"), scene);
  EXPECT_TRUE(read_file(dir_ / "assets/big.png") == big);
  // A later edit is reported, so the watcher has looked at both writes by then.
  write_file(dir_ / "scripts/after.gd", "pass\n");
  ASSERT_TRUE(wait_local_change("scripts/after.gd"));
  std::this_thread::sleep_for(rt::scaled(std::chrono::milliseconds(watcher::DEBOUNCE_WINDOW_MS)) + 100ms);
  EXPECT_TRUE(local_changes("scenes/main.tscn").empty());
  EXPECT_TRUE(local_changes("assets/big.png").empty());

  // 3. With the sync stopped, an edit becomes an outbox row, sent right after the next
  //    subscription under its caller's request id (only an earlier run's rows go under
  //    their row ids).
  stop_sync();
  ASSERT_TRUE(push_local_edit("scripts/after.gd").ok());
  auto rows = store_->read_outbox("42", -1);
  ASSERT_EQ(rows->size(), 1u);
  const std::string row_id = "edit-scripts/after.gd";
  start_sync();
  ASSERT_TRUE(server_.wait_until([&] { return texts(1).size() >= 2; }));
  EXPECT_EQ(texts(1)[0], R"({"type":"subscribe","protocol_version":1})");
  EXPECT_EQ(texts(1)[1], R"({"type":"put_file","request_id":")" + row_id +
                             R"(","path":"scripts/after.gd","content":"pass\n","encoding":"utf-8"})");
  EXPECT_LT(sink_->named("sync://connected")[1].at, server_.received(1)[0].at);
  // The row goes once the send has ended, which may be a moment after the frame arrives.
  EXPECT_TRUE(server_.wait_until([&] { return store_->read_outbox("42", -1)->empty(); }));

  // 4. While the running session reconnects, an edit waits in its queue and follows the
  //    next subscription under its own request id; its copy in the outbox then goes.
  server_.refuse_next(503);
  server_.refuse_next(503);
  server_.drop(1);
  ASSERT_TRUE(sink_->wait_for_count("sync://disconnected", 2));
  write_file(dir_ / "scripts/queued.gd", "# while away\n");
  ASSERT_TRUE(wait_local_change("scripts/queued.gd"));
  ASSERT_TRUE(push_local_edit("scripts/queued.gd").ok());
  ASSERT_TRUE(server_.wait_until([&] { return texts(2).size() >= 2; }));
  EXPECT_EQ(texts(2)[0], R"({"type":"subscribe","protocol_version":1})");
  EXPECT_NE(texts(2)[1].find(R"("request_id":"edit-scripts/queued.gd")"), std::string::npos) << texts(2)[1];
  EXPECT_TRUE(server_.wait_until([&] { return store_->read_outbox("42", -1)->empty(); }));
  stop_sync();

  EXPECT_EQ(sink_->named("sync://file_mirrored").size(), 1u);
  for (auto& l : cap_.lines()) EXPECT_EQ(l.message.find("token=T"), std::string::npos) << l.message;
}

TEST_F(LiveSyncTest, ADownloadUnderWayOutlivesTheStopOfItsSession) {
  const std::string content = "cloud bytes that arrive late";
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> asked{false};
  server_.data_plane().route("GET", "/api/files/slow", [&, released](const testing::fake::RecordedRequest&) {
    asked = true;
    released.wait_for(20s);
    return Reply::bytes(std::make_shared<std::string>(content));
  });
  start_sync();
  ASSERT_TRUE(server_.wait_until([&] { return !texts(0).empty(); }));
  server_.send_text(0, R"({"type":"file_ref","request_id":"r1","path":"assets/slow.bin","size":)" +
                           std::to_string(content.size()) + R"(,"content_hash":")" + mirror::sha256_hex(content) +
                           R"(","url":"/files/slow?sig=1"})");
  ASSERT_TRUE(server_.wait_until([&] { return asked.load(); }));
  stop_sync();
  ASSERT_TRUE(sink_->wait_for_count("sync://disconnected", 1));
  release.set_value();

  ASSERT_TRUE(sink_->wait_for_count("sync://file_mirrored", 1));
  EXPECT_NE(sink_->named("sync://file_mirrored")[0].payload.find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(read_file(dir_ / "assets/slow.bin"), content);
  EXPECT_EQ(*store_->get_synced_hash("42", "assets/slow.bin"), mirror::sha256_hex(content));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sink_->named("sync://file_mirrored").size(), 1u);
}

}  // namespace
}  // namespace velmor::sync
