// One instance per user, with real processes on a private desktop: a later launch hands
// its command line to the running instance, whose page and window show what it did.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_session/desktop_session.hpp"
#include "harness/child_process.hpp"
#include "platform/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kProgram = VELMOR_PROGRAM;
constexpr const char* kTestProgram = VELMOR_TEST_PROGRAM;
constexpr const char* kPeer = VELMOR_INSTANCE_PEER;

// A private home; `run` is shared by every launch of one user session.
struct Home {
  TempDir dir;
  fs::path data = dir / "data";
  fs::path run = dir / "run";
  Home() { fs::create_directory(run); fs::permissions(run, fs::perms::owner_all); }
  std::map<std::string, std::string> env(const fs::path& runtime) const {
    auto e = environment_without_user_folders();
    e["HOME"] = dir.path().string();
    e["XDG_DATA_HOME"] = data.string();
    e["XDG_CONFIG_HOME"] = (dir / "config").string();
    e["XDG_CACHE_HOME"] = (dir / "cache").string();
    e["XDG_RUNTIME_DIR"] = runtime.string();
    e["ASAN_OPTIONS"] = "detect_leaks=0";
    e["NO_AT_BRIDGE"] = "1";
    return e;
  }
  fs::path socket() const { return run / "ai.velmor.studio-sic.sock"; }
};

bool poll_until(std::chrono::milliseconds bound, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline)
    if (done()) return true;
  return done();
}

bool is_active_and_shown(const DesktopSession& d, const std::string& id) {
  auto active = d.tool("xdotool", {"getactivewindow"}, 5s);
  if (active.code != 0 || active.out != id + "\n") return false;
  auto state = d.tool("xprop", {"-id", id, "_NET_WM_STATE"}, 5s);
  return state.code == 0 && state.out.find("_NET_WM_STATE_HIDDEN") == std::string::npos;
}

// The running instance under test, with its page watched.
class RunningInstance {
 public:
  RunningInstance(const DesktopSession& desk, const Home& home, std::vector<std::string> args = {})
      : desk_(desk) {
    auto env = desk.env(home.env(home.run));
    env["VELMOR_TEST_PROBE"] = "1";
    app_ = std::make_unique<ChildProcess>(kTestProgram, args, env);
  }
  // The current links the page found when it mounted, or none when it never got there.
  std::optional<std::string> ready() {
    auto line = app_->next_stdout_line(60s);
    if (!line || !line->starts_with("probe ready ")) return std::nullopt;
    window_ = desk_.wait_for_window("Velmor");
    if (!window_) return std::nullopt;
    return line->substr(12);
  }
  const std::string& window() const { return *window_; }
  std::optional<std::string> next_line() { return app_->next_stdout_line(20s); }
  std::string invoke(const std::string& command) {
    app_->write_stdin(json::array({command, json::object()}).dump() + "\n");
    return next_line().value_or("(nothing)");
  }
  ChildProcess& process() { return *app_; }
  void kill() { app_.reset(); }

 private:
  const DesktopSession& desk_;
  std::unique_ptr<ChildProcess> app_;
  std::optional<std::string> window_;
};

std::string event_line(const std::string& link) {
  return "probe event " + json{{"event", "deep-link://new-url"}, {"payload", json::array({link})}}.dump();
}

constexpr const char* kNoLinks = "probe answer ok null";

TEST(InstanceProcess, ALaterLaunchHandsItsLinkToTheRunningInstanceAndEndsWithZero) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  RunningInstance first(desk, home);
  ASSERT_EQ(first.ready(), "null") << first.process().all_stderr();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> event;  // the link the page receives
  };
  const Case cases[] = {
      {"one velmor link", {"velmor://open/game/7"}, "velmor://open/game/7"},
      {"no argument", {}, std::nullopt},
      {"a link and one more argument", {"velmor://open/game/8", "--extra"}, std::nullopt},
      {"not a URL", {"open game 9"}, std::nullopt},
      {"another scheme", {"https://velmor.example/game/9"}, std::nullopt},
      {"a bar inside the link", {"velmor://open/a|b"}, "velmor://open/a|b"},
      {"the scheme in capitals", {"VELMOR://Open/x"}, "velmor://Open/x"},
  };
  std::string current = "null";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto minimized = desk.tool("xdotool", {"windowminimize", "--sync", first.window()});
    ASSERT_EQ(minimized.code, 0) << minimized.err;
    Home other;
    ChildProcess later(kProgram, c.args, desk.env(other.env(home.run)));
    later.close_stdin();
    EXPECT_EQ(later.wait(15s), 0) << later.all_stderr();
    // It opened nothing of its own.
    EXPECT_FALSE(fs::exists(other.data)) << later.all_stderr();
    if (c.event) {
      EXPECT_EQ(first.next_line(), event_line(*c.event));
      current = json::array({*c.event}).dump();
    }
    // Any event would have come before this answer.
    EXPECT_EQ(first.invoke("plugin:deep-link|get_current"), "probe answer ok " + current);
    EXPECT_TRUE(poll_until(10s, [&] { return is_active_and_shown(desk, first.window()); }));
  }
}

TEST(InstanceProcess, AFirstLaunchWithALinkHasItCurrentWhenThePageMounts) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  RunningInstance first(desk, home, {"velmor://open/game/3"});
  EXPECT_EQ(first.ready(), R"(["velmor://open/game/3"])") << first.process().all_stderr();
}

int connect_to(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(InstanceProcess, RawFramesAreAnsweredByTheirCodeAndOthersAreKeptOut) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  RunningInstance first(desk, home);
  ASSERT_TRUE(first.ready()) << first.process().all_stderr();
  using namespace std::string_literals;

  struct Case {
    const char* name;
    platform::Frame frame;
    std::vector<std::uint32_t> answers;
    std::optional<std::string> event;
  };
  const Case cases[] = {
      {"bar-separated fields up to the NUL", {platform::kForwardLaunchPiped, "/w|velmor|velmor://bar/1\0junk"s},
       {0}, "velmor://bar/1"},
      {"an unknown code", {4242, "/w\0velmor\0velmor://unknown/1"s}, {1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_to(home.socket());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(platform::send_frames(fd, {c.frame}, 10s), c.answers);
    ::close(fd);
    if (c.event) EXPECT_EQ(first.next_line(), event_line(*c.event));
    EXPECT_EQ(first.invoke("plugin:deep-link|get_current"), R"(probe answer ok ["velmor://bar/1"])");
  }

  // A 2 MiB frame is refused from its header: the connection closes unanswered.
  int fd = connect_to(home.socket());
  ASSERT_GE(fd, 0);
  std::string header = platform::encode_frame(platform::kForwardLaunch, "").substr(0, 4);
  const std::uint32_t length = 2 * 1024 * 1024;
  header.append(reinterpret_cast<const char*>(&length), 4);
  ASSERT_EQ(::send(fd, header.data(), header.size(), MSG_NOSIGNAL), 8);
  char answer[4];
  EXPECT_EQ(::recv(fd, answer, sizeof answer, 0), 0);
  ::close(fd);

  // Another user cannot even reach the socket.
  if (::geteuid() == 0) {
    ChildProcess peer("/usr/bin/setpriv",
                      {"--reuid=65534", "--regid=65534", "--clear-groups", kPeer, home.socket().string(),
                       std::to_string(platform::kForwardLaunch), "/w"},
                      {{"PATH", "/usr/bin:/bin"}});
    peer.close_stdin();
    EXPECT_EQ(peer.wait(20s), 0);
    EXPECT_EQ(peer.all_stdout(), "connect failed: Permission denied\n");
  }
  // The instance still serves its own user.
  EXPECT_EQ(first.invoke("plugin:deep-link|get_current"), R"(probe answer ok ["velmor://bar/1"])");
}

TEST(InstanceProcess, AfterTheRunningInstanceIsKilledTheNextLaunchTakesOver) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  {
    RunningInstance crashed(desk, home);
    ASSERT_TRUE(crashed.ready());
    crashed.kill();  // SIGKILL: the socket file stays behind
  }
  ASSERT_TRUE(fs::exists(home.socket()));
  RunningInstance next(desk, home);
  ASSERT_TRUE(next.ready()) << next.process().all_stderr();
  Home other;
  ChildProcess later(kProgram, {"velmor://after/kill"}, desk.env(other.env(home.run)));
  later.close_stdin();
  EXPECT_EQ(later.wait(15s), 0);
  EXPECT_EQ(next.next_line(), event_line("velmor://after/kill"));
}

}  // namespace
}  // namespace velmor::testing
