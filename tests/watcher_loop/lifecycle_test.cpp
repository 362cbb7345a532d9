/*
 * Tests starting and stopping watchers through the manager: replacing a running watcher, stopping
 * in the middle of work, giving back file descriptors, a missing folder, and add-watch errors.
 * Registration is read straight from the manager's locked watcher map. A loop counts as ended once
 * the fixture's sink and known-hash map are held by the test alone.
 */
#include <dirent.h>
#include <sys/inotify.h>

#include <cerrno>
#include <cstring>

#include "fixture.hpp"
#include "runtime/timing.hpp"

namespace velmor::watcher::test {
namespace {

using Lifecycle = WatcherFixture;

// Counts the entries of /proc/self/fd; the listing's own descriptor is counted alike by every
// call, so only differences between calls mean anything.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Runs a task that takes the manager's watcher lock and returns how many watchers are registered.
std::size_t registered(rt::Runtime& runtime, WatcherManager& mgr) {
  return runtime.block_on([&]() -> rt::Task<std::size_t> {
    auto w = co_await mgr.watchers.lock();
    co_return w->size();
  }());
}

TEST_F(Lifecycle, StopWithoutAWatcherChangesNothing) {
  runtime.block_on(stop_watcher(*mgr, kGame));
  runtime.block_on(stop_watcher(*mgr, kGame));
  EXPECT_EQ(registered(runtime, *mgr), 0u);
}

TEST_F(Lifecycle, StartingTwiceLeavesOneWatcherAndEndsTheFirstLoop) {
  auto first_sink = std::make_shared<testing::RecordingEventSink>();
  ASSERT_TRUE(runtime.block_on(start_watcher(*mgr, first_sink, kGame, mirror, mirror::EngineKind::Godot)).ok());
  start_ok();
  EXPECT_EQ(registered(runtime, *mgr), 1u);
  // The first loop holds first_sink, so once the test holds its only reference, that loop has
  // ended.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (first_sink.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(first_sink.use_count(), 1) << "the first loop still runs";

  write("a.gd", "x");
  ASSERT_TRUE(wait_change("a.gd", sha("x")));
  quiet();
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_TRUE(first_sink->events().empty());
}

TEST_F(Lifecycle, StopDuringTheSettleWaitFinishesThatStepThenEnds) {
  // The scale stretches the settle wait so that the stop at 150 ms falls inside it; the pending
  // change for a.gd is still sent, and b.gd, written after the loop ended, gives nothing.
  rt::ScopedTimeScale slow(10);  // a settle wait of 500 ms to stop in
  start_ok();
  write("a.gd", "x");
  std::this_thread::sleep_for(150ms);
  runtime.block_on(stop_watcher(*mgr, kGame));
  EXPECT_EQ(registered(runtime, *mgr), 0u);
  ASSERT_TRUE(wait_change("a.gd", sha("x"), 5s));
  ASSERT_TRUE(wait_loops_ended());
  write("b.gd", "y");
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(Lifecycle, StoppingGivesBackEveryDescriptor) {
  // One round first, so that what the runtime opens once on first use is already open.
  start_ok();
  write("warm.gd", "x");
  ASSERT_TRUE(wait_change("warm.gd", sha("x")));
  runtime.block_on(stop_watcher(*mgr, kGame));
  ASSERT_TRUE(wait_loops_ended());

  const std::size_t before = open_descriptors();
  start_ok();
  // Starting must open at least one descriptor, or the final equality would prove nothing.
  EXPECT_GT(open_descriptors(), before);
  // Five new folders each add a watch, and all of them must be given back on stop.
  for (int i = 0; i < 5; ++i) write("d" + std::to_string(i) + "/f.gd", "x");
  ASSERT_TRUE(wait_change("d4/f.gd", sha("x")));
  runtime.block_on(stop_watcher(*mgr, kGame));
  ASSERT_TRUE(wait_loops_ended());
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Lifecycle, AMissingFolderFailsWithTheWatchersText) {
  start_ok();  // a running watcher is stopped first, whatever the outcome
  fs::path gone = tmp.path() / "removed";
  Status st = runtime.block_on(start_watcher(*mgr, sink, kGame, gone, mirror::EngineKind::Godot));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "path is neither a file nor a folder about \"" + gone.string() + "\"");
  // None registered: the earlier watcher was stopped even though the new start failed.
  EXPECT_EQ(registered(runtime, *mgr), 0u);
  EXPECT_TRUE(wait_loops_ended());
}

TEST_F(Lifecycle, APlatformErrorIsReportedAndTheLoopGoesOn) {
  // Fails the add for folders named full and locked with a negated errno, and adds a real watch
  // otherwise.
  auto failing = [](int fd, const std::string& path, std::uint32_t mask) {
    std::string leaf = fs::path(path).filename();
    if (leaf == "full") return -ENOSPC;
    if (leaf == "locked") return -EACCES;
    int wd = ::inotify_add_watch(fd, path.c_str(), mask);
    return wd < 0 ? -errno : wd;
  };
  start_ok(mirror::EngineKind::Godot, failing);
  fs::create_directory(mirror / "full");
  ASSERT_TRUE(sink->wait_for_count(kWatcherErrorEvent, 1));
  // ENOSPC is reported with a fixed message, while EACCES below uses the platform error's text
  // built from strerror and the folder path.
  EXPECT_EQ(sink->named(kWatcherErrorEvent)[0].payload,
            R"({"game_id":"42","message":"OS file watch limit reached."})");

  fs::create_directory(mirror / "locked");
  ASSERT_TRUE(sink->wait_for_count(kWatcherErrorEvent, 2));
  platform::WatchError expected{std::strerror(EACCES), {mirror / "locked"}};
  EXPECT_EQ(nlohmann::json::parse(sink->named(kWatcherErrorEvent)[1].payload)["message"], expected.text());

  // After both errors the loop still reports changes.
  write("a.gd", "still here");
  EXPECT_TRUE(wait_change("a.gd", sha("still here")));
}

}  // namespace
}  // namespace velmor::watcher::test
