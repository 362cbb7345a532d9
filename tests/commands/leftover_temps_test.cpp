#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "command_fixture.hpp"
#include "log/log.hpp"
#include "sync/download.hpp"

namespace velmor::commands::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmor::testing::read_file;
using velmor::testing::write_file;

// Polls `pred` until it holds or 20 s have gone.
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Temporary files that a killed run left in a mirror folder: the game's first start_sync
// of this run removes ours, and nothing else.
TEST_F(CommandTest, FirstStartSyncRemovesLeftoverTemporaryFiles) {
  log::Capture cap;
  const std::string game = "7301";  // a game no other test of this binary starts
  const fs::path root = dir_ / "Sweep";
  velmor::testing::TempDir outside;
  ASSERT_TRUE(store().upsert_link(game, "Sweep", root).ok());

  // What a killed download, a killed command and a killed kept copy leave.
  const auto an_hour_ago = fs::file_time_type::clock::now() - 1h;
  const std::vector<fs::path> ours = {root / "a.gd.sync.tmp", root / "Makefile..sync.tmp",
                                      root / "sub/deep/x.png.sync.tmp", root / ".keep-0123456789abcdef.sync.tmp"};
  for (const fs::path& p : ours) {
    write_file(p, "partial");
    fs::last_write_time(p, an_hour_ago);
  }
  // What is not ours, not a file, behind a link, or held by a writer now.
  write_file(root / "notes.sync.tmp", "a user's file");  // a name we never give
  write_file(root / ".keep-fedcba9876543210.sync.tmp", "being written");  // made in this run
  write_file(outside / "y.bin.sync.tmp", "elsewhere");
  write_file(outside / "target", "elsewhere");
  fs::create_directory_symlink(outside.path(), root / "out");
  fs::create_symlink(outside / "target", root / "link.bin.sync.tmp");
  ASSERT_EQ(::mkfifo((root / "pipe.bin.sync.tmp").c_str(), 0600), 0);
  write_file(root / "held.bin.sync.tmp", "a writer's");
  std::optional<sync::PathLocks::Guard> held = runtime_.block_on(sync::PathLocks::process().lock(root / "held.bin"));

  ASSERT_TRUE(value("start_sync", {{"gameId", game}, {"wsUrl", "ws://127.0.0.1:1/sync/7301?token=t"}}).is_null());
  EXPECT_TRUE(eventually([&] {
    for (const fs::path& p : ours)
      if (fs::exists(fs::symlink_status(p))) return false;
    return true;
  }));
  EXPECT_TRUE(eventually([&] { return cap.contains(log::Level::Info, "[sync] removed 4 leftover temporary files game=7301"); }));

  EXPECT_EQ(read_file(root / "notes.sync.tmp"), "a user's file");
  EXPECT_EQ(read_file(root / ".keep-fedcba9876543210.sync.tmp"), "being written");
  EXPECT_EQ(read_file(outside / "y.bin.sync.tmp"), "elsewhere");
  EXPECT_EQ(read_file(outside / "target"), "elsewhere");
  EXPECT_TRUE(fs::is_symlink(root / "link.bin.sync.tmp"));
  EXPECT_TRUE(fs::is_fifo(root / "pipe.bin.sync.tmp"));
  EXPECT_EQ(read_file(root / "held.bin.sync.tmp"), "a writer's");
  held.reset();
  EXPECT_TRUE(value("stop_sync", {{"gameId", game}}).is_null());
}

}  // namespace
}  // namespace velmor::commands::testing
