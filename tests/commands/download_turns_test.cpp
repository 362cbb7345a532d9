#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "command_fixture.hpp"
#include "fake_sync_service/fake_sync_service.hpp"
#include "mirror/hashing.hpp"

namespace velmor::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::read_file;
using velmor::testing::fake::FakeSyncService;
using velmor::testing::fake::Reply;
using velmor::testing::fake::WsOp;

// The descriptor limit many desktops start programs with, for as long as it lives.
class ScopedFileLimit {
 public:
  explicit ScopedFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~ScopedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Game "1" syncing against a service whose data plane never finishes a body.
class DownloadTurnsTest : public LinkedGameTest {
 protected:
  void start() {
    server_.data_plane().route("GET", "/blob", Reply::pattern(1 << 20).stall(1000));
    ASSERT_TRUE(value("start_sync", {{"gameId", "1"}, {"wsUrl", server_.ws_url("/sync/1?token=t")}}).is_null());
    ASSERT_TRUE(server_.wait_until([&] {
      if (server_.connections() == 0) return false;
      for (auto& f : server_.received(0))
        if (f.op == WsOp::Text && f.payload.starts_with(R"({"type":"subscribe")")) return true;
      return false;
    }));
  }
  // `n` file_refs, then a message whose event shows that all of them were dispatched.
  void announce(int n) {
    const std::string hash = mirror::sha256_hex("never arrives");
    for (int i = 0; i < n; ++i)
      server_.send_text(0, R"({"type":"file_ref","request_id":"r)" + std::to_string(i) + R"(","path":"big/f)" +
                               std::to_string(i) + R"(.bin","size":1048576,"content_hash":")" + hash +
                               R"(","url":"/blob?n=)" + std::to_string(i) + R"(","is_binary":true})");
    server_.send_text(0, R"({"type":"snapshot_complete"})");
    ASSERT_TRUE(events_->wait_for_count("sync://snapshot_complete", 1, std::chrono::seconds(60)));
  }
  std::size_t requests() { return server_.data_plane().requests().size(); }

  FakeSyncService server_;
};

// A server that announces far more files than it sends: a few downloads run, the rest
// wait, and the user's own edits still get descriptors. Stopping the sync ends the waiting
// ones at once, each with its event, in the order they came.
TEST_F(DownloadTurnsTest, StalledDownloadsLeaveRoomForTheUsersEdits) {
  ScopedFileLimit limit(1024);
  ASSERT_TRUE(limit.ok());
  constexpr int kFiles = 1500;
  start();
  announce(kFiles);
  ASSERT_TRUE(server_.wait_until([&] { return requests() >= 8; }));

  const json edit = {{"gameId", "1"}, {"requestId", "e1"}, {"path", "mine.gd"},
                     {"content", "extends Node\n"}, {"encoding", "utf-8"}};
  Answer pushed = call("push_local_edit", edit);
  EXPECT_TRUE(pushed.ok) << pushed.text;
  EXPECT_EQ(read_file(mirror() / "mine.gd"), "extends Node\n");

  EXPECT_EQ(requests(), 8u);
  EXPECT_TRUE(events_->named("sync://file_mirrored").empty());
  ASSERT_TRUE(value("stop_sync", {{"gameId", "1"}}).is_null());
  auto dropped = events_->named("sync://file_mirrored");
  ASSERT_EQ(dropped.size(), std::size_t(kFiles - 8));
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    const json p = json::parse(dropped[i].payload)["payload"];
    EXPECT_EQ(p["request_id"], "r" + std::to_string(i + 8));
    EXPECT_EQ(p["ok"], false);
    EXPECT_EQ(p["error"], "download dropped: sync stopped before it started");
  }
  EXPECT_EQ(requests(), 8u);
  // Only the running ones made files.
  std::size_t made = 0;
  if (fs::exists(mirror() / "big"))
    for (auto& e : fs::directory_iterator(mirror() / "big")) made += e.path().filename().string().starts_with("f");
  EXPECT_LE(made, 8u);
}

}  // namespace
}  // namespace velmor::commands::testing
