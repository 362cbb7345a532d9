// The running instance's listener under peers that connect and then send nothing: they
// cannot keep a later launch's command line from reaching the callback.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_session/desktop_session.hpp"
#include "platform/single_instance.hpp"
#include "runtime/timing.hpp"
#include "shell/application.hpp"
#include "shell/components.hpp"
#include "support/idle_peers.hpp"
#include "support/temp_dir.hpp"

namespace velmor::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::connect_within;
using testing::IdlePeers;

// The instance's own bound on a connection that sends no whole frame, at the product's value.
constexpr auto kFrameBound = 10s;
const std::vector<std::string> kArgv = {"/usr/bin/velmor", "velmor://open/game/7"};

// The single-instance component alone on the loop, in a runtime folder of the test's.
class ListenerTest : public ::testing::Test {
 protected:
  // Runs `scenario` on a thread of its own while the instance's loop runs; the loop ends
  // when it returns.
  void run_instance(const std::function<void()>& scenario) {
    // A display of the program's own, which takes it however loaded the machine is.
    velmor::testing::use_own_display();
    setenv("NO_AT_BRIDGE", "1", 1);
    Builder b;
    b.component(single_instance_component(
        [this](Application&, const std::vector<std::string>& argv, const std::string&) {
          std::lock_guard lock(mutex_);
          launches_.push_back(argv);
          arrived_.notify_all();
        }));
    std::thread worker;
    b.setup([&](Application& app) -> Status {
      worker = std::thread([&scenario, &app] {
        scenario();
        app.request_exit(0);
      });
      return {};
    });
    auto app = std::move(b).build(context::generated_context(context::AssetTable{}, {}));
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ((*app)->run(), 0);
    worker.join();
  }

  // The command line of the next launch the callback got, within `bound`.
  std::optional<std::vector<std::string>> next_launch(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, bound, [&] { return taken_ < launches_.size(); })) return std::nullopt;
    return launches_[taken_++];
  }

  // A later launch as the program makes it: claims, finds the instance, forwards its
  // command line, all within its bound. The answers it got.
  std::vector<std::uint32_t> later_launch() {
    const auto deadline = Clock::now() + platform::kForwardBound;
    auto claim = platform::InstanceClaim::claim(dir_.path(), kId, platform::kForwardBound);
    if (!claim || claim->role() != platform::InstanceClaim::Role::kLater || claim->connection_fd() < 0) return {};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return platform::send_frames(claim->connection_fd(),
                                 {{platform::kForwardLaunch, platform::encode_launch({"/w", kArgv})}}, left);
  }

  fs::path socket() const { return dir_ / "ai.velmor.studio-sic.sock"; }

  static constexpr const char* kId = "ai.velmor.studio";
  testing::TempDir dir_;  // private to us, as a runtime folder must be
  testing::ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.path().c_str()};

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::vector<std::string>> launches_;
  std::size_t taken_ = 0;
};

// Whether the instance has closed `fd`, within `bound`: end of stream or a reset.
bool closed_within(int fd, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

TEST_F(ListenerTest, WithThreeHundredIdlePeersHeldALaterLaunchReachesTheCallbackWithinItsBound) {
  // Held past the loop's end, so the instance also ends with idle connections and their
  // timers still there.
  std::optional<IdlePeers> idle;
  run_instance([&] {
    idle.emplace(socket(), 300);
    EXPECT_TRUE(idle->all_held_within(30s)) << "only " << idle->held() << " could connect";
    EXPECT_EQ(later_launch(), (std::vector<std::uint32_t>{platform::kAnswerDone}))
        << "the later launch got no answer within its bound";
    EXPECT_EQ(next_launch(0ms), kArgv);
  });
}

TEST_F(ListenerTest, AtTheCapTheConnectionIdleLongestMakesRoomAndNotTheOldest) {
  // The frame bound stretched out of the way of a loaded machine: only the cap closes
  // anything here.
  rt::ScopedTimeScale slow(3.0);
  run_instance([&] {
    std::vector<int> peers;
    for (int i = 0; i < 32; ++i) peers.push_back(connect_within(socket(), 20s));
    for (int fd : peers) ASSERT_GE(fd, 0);
    // Each sends a frame in turn, the oldest last: the second is now idle longest.
    auto touch = [](int fd) { return platform::send_frames(fd, {{4242, ""}}, 20s); };
    for (std::size_t i = 1; i < peers.size(); ++i) ASSERT_EQ(touch(peers[i]), std::vector<std::uint32_t>{1});
    ASSERT_EQ(touch(peers[0]), std::vector<std::uint32_t>{1});

    EXPECT_EQ(later_launch(), (std::vector<std::uint32_t>{platform::kAnswerDone}));
    EXPECT_EQ(next_launch(0ms), kArgv);
    EXPECT_TRUE(closed_within(peers[1], 20s));
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (i == 1) continue;
      SCOPED_TRACE(i);
      EXPECT_EQ(touch(peers[i]), std::vector<std::uint32_t>{1});
    }
    for (int fd : peers) ::close(fd);
  });
}

TEST_F(ListenerTest, AConnectionThatSendsNoWholeFrameInTimeIsClosedAndOneSendingFramesIsKept) {
  rt::ScopedTimeScale fast(0.05);
  const auto bound = rt::scaled(kFrameBound);
  const std::string frame = platform::encode_frame(4242, "abc");
  struct Case {
    const char* name;
    bool first = false;  // a whole frame, answered before the silence
    std::string rest;   // a piece of a frame, then nothing
  };
  const Case cases[] = {
      {"nothing at all", false, ""},
      {"half a header", false, frame.substr(0, 4)},
      {"a header and part of its bytes", false, frame.substr(0, 9)},
      {"a whole frame, then nothing", true, ""},
      {"a whole frame, then part of the next", true, frame.substr(0, 6)},
  };
  run_instance([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The instance's clock for the connection starts after this.
      auto from = Clock::now();
      int fd = connect_within(socket(), 20s);
      ASSERT_GE(fd, 0);
      if (c.first) {
        from = Clock::now();
        ASSERT_EQ(platform::send_frames(fd, {{4242, "abc"}}, 20s), std::vector<std::uint32_t>{1});
      }
      if (!c.rest.empty()) {
        ASSERT_TRUE(send_all(fd, c.rest));
      }
      EXPECT_TRUE(closed_within(fd, 10s)) << "still open after 10 s";
      EXPECT_GE(Clock::now() - from, bound) << "closed before its time";
      ::close(fd);
    }

    // Whole frames one after another keep a connection open past the bound.
    int busy = connect_within(socket(), 20s);
    ASSERT_GE(busy, 0);
    const auto until = Clock::now() + 3 * bound;
    std::size_t answered = 0;
    while (Clock::now() < until) {
      ASSERT_EQ(platform::send_frames(busy, {{4242, ""}}, 20s), std::vector<std::uint32_t>{1}) << answered;
      ++answered;
    }
    ::close(busy);
    EXPECT_EQ(later_launch(), (std::vector<std::uint32_t>{platform::kAnswerDone}));
    EXPECT_EQ(next_launch(0ms), kArgv);
  });
}

}  // namespace
}  // namespace velmor::shell
