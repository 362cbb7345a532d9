#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "fixture.hpp"
#include "runtime/timing.hpp"

namespace velmor::watcher::test {
namespace {

using Overflow = WatcherFixture;

std::size_t kernel_queue_limit() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  std::size_t n = 16384;
  in >> n;
  return n;
}

// A burst larger than the kernel's queue ends in an error that says events were lost.
// The watcher's thread is held up while the burst is made, so that the queue does
// overflow however fast the thread would have drained it.
TEST_F(Overflow, ABurstBeyondTheKernelQueueIsReported) {
  rt::ScopedTimeScale fast(0.001);  // the settle waits are not what is tested here
  // Each new file queues a create and a close-after-write.
  const std::size_t files = std::min<std::size_t>(std::max<std::size_t>(20000, kernel_queue_limit() + 1000), 200000);

  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto gated = [&](int fd, const std::string& path, std::uint32_t mask) {
    if (fs::path(path).filename() == "gate") {
      std::unique_lock lk(m);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }
    int wd = ::inotify_add_watch(fd, path.c_str(), mask);
    return wd < 0 ? -errno : wd;
  };
  fs::create_directory(mirror / "burst");
  start_ok(mirror::EngineKind::Godot, gated);
  fs::create_directory(mirror / "gate");
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered; }));
  }
  const std::string dir = (mirror / "burst").string() + "/f";
  for (std::size_t i = 0; i < files; ++i) {
    int fd = ::open((dir + std::to_string(i) + ".gd").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();

  ASSERT_TRUE(sink->wait_for_count(kWatcherErrorEvent, 1, 120s));
  auto errors = sink->named(kWatcherErrorEvent);
  EXPECT_EQ(nlohmann::json::parse(errors[0].payload)["message"], platform::kQueueOverflowText);
}

}  // namespace
}  // namespace velmor::watcher::test
