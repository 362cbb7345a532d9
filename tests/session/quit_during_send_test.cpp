// The window closed while a live session sends a big put to a service that stopped
// reading, the put still in its short wait before its outbox row is written: the program
// ends cleanly (nothing a task's end posts lands in a pool that is gone), and the edit is
// not lost.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_sync_service/fake_sync_service.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"
#include "outbox_run.hpp"
#include "support/temp_dir.hpp"
#include "sync/session_loop.hpp"
#include "timed_sink.hpp"

namespace velmor::sync {
namespace {

using namespace std::chrono_literals;

// A run of the program on a state file (see outbox_run.hpp), slowed so that the edit's
// wait before its row, and the time a send may move nothing, outlast the test.
class QuitDuringSendTest : public OutboxRun {
 protected:
  static ClientMessage put(const std::string& path, std::string content) {
    return PutFile{"web-" + path, path, std::move(content), Encoding::Utf8, std::nullopt};
  }
  // push_local_edit, whose answer the quit may cut off.
  void edit_in_background(ClientMessage m) {
    runtime_->spawn([](std::shared_ptr<SyncManager> mgr, ClientMessage m) -> rt::Task<void> {
      (void)co_await mgr->send_or_enqueue("42", std::move(m));
    }(mgr_, std::move(m)));
  }
  // The contents of the puts of `path` the service received whole on connection `conn`.
  std::vector<std::string> received_puts(std::size_t conn, const std::string& path) const {
    std::vector<std::string> out;
    for (auto& f : server_.received(conn)) {
      if (f.op != WsOp::Text) continue;
      auto j = nlohmann::json::parse(f.payload, nullptr, false);
      if (j.is_object() && j.value("type", "") == "put_file" && j.value("path", "") == path)
        out.push_back(j.value("content", ""));
    }
    return out;
  }
  // The contents of the game's outbox rows for `path`, oldest first.
  std::vector<std::string> kept_puts(const std::string& path) const {
    std::vector<std::string> out;
    auto rows = store_->read_outbox("42", -1);
    EXPECT_TRUE(rows.ok()) << rows.error();
    if (!rows.ok()) return out;
    for (auto& r : *rows)
      if (r.op == "put" && r.path == path && r.content_blob)
        out.emplace_back(r.content_blob->begin(), r.content_blob->end());
    return out;
  }
  static std::string shortly(const std::vector<std::string>& contents) {
    std::string s;
    for (auto& c : contents) s += (c.size() > 16 ? std::to_string(c.size()) + " bytes" : c) + "; ";
    return s;
  }

  rt::ScopedTimeScale slow_{100};
};

TEST_F(QuitDuringSendTest, TheNewestEditOfASendUnderWayIsStillThereAfterTheQuit) {
  ASSERT_TRUE(run(start_session(*mgr_, sink_, "42", "Game", dir_.path(), known_, server_.ws_url(),
                                mirror::EngineKind::Godot))
                  .ok());
  // An older version got out.
  ASSERT_TRUE(run(mgr_->send_or_enqueue("42", put("level.tscn", "v1"))).ok());
  ASSERT_TRUE(server_.wait_until([&] { return received_puts(0, "level.tscn").size() == 1; }, 30s));

  server_.pause_reading(0, true);
  // More than the loopback buffers hold, so the write waits for the service.
  const std::string newest(32u << 20, '2');
  edit_in_background(put("level.tscn", newest));
  // Far more than a Ping: the newest version is being written, and its caller waits.
  ASSERT_TRUE(server_.wait_until([&] { return server_.unread_bytes(0) > (64u << 10); }, 60s));
  quit();

  // What the service got before the client's end.
  server_.pause_reading(0, false);
  ASSERT_TRUE(server_.wait_until([&] { return server_.peer_closed(0); }, 60s));
  const std::vector<std::string> received = received_puts(0, "level.tscn");
  const bool reached = !received.empty() && received.back() == newest;
  open_run();
  const std::vector<std::string> kept = kept_puts("level.tscn");
  EXPECT_TRUE(reached || kept == std::vector<std::string>{newest})
      << "received: " << shortly(received) << " kept: " << shortly(kept);
  // The version that got out is not sent again.
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "v1"), 0);
}

}  // namespace
}  // namespace velmor::sync
