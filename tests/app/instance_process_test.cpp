// One instance per user, with real processes on a private desktop: a later launch hands
// its command line to the running instance, whose page and window show what it did.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_session/desktop_session.hpp"
#include "tests/app/probe_session.hpp"
#include "harness/child_process.hpp"
#include "platform/single_instance.hpp"
#include "support/idle_peers.hpp"
#include "support/temp_dir.hpp"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kProgram = VELMOR_PROGRAM;
constexpr const char* kPeer = VELMOR_INSTANCE_PEER;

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
    if (c.event) {
      EXPECT_EQ(first.next_line(), event_line(*c.event));
    }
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

// An invoke from the page, answered within `bound`.
std::optional<std::string> answer_within(RunningInstance& app, const std::string& command,
                                         std::chrono::milliseconds bound) {
  app.process().write_stdin(json::array({command, json::object()}).dump() + "\n");
  return app.process().next_stdout_line(bound);
}

// Frames of a code the instance does not know, each answered with 1.
std::string unknown_frames(std::size_t n) {
  std::string one = platform::encode_frame(0, "");
  std::string all;
  all.reserve(one.size() * n);
  for (std::size_t i = 0; i < n; ++i) all += one;
  return all;
}

// How many of the 4-byte answers in `got` are `answer`.
std::size_t answers_of(const std::string& got, std::uint32_t answer) {
  const std::string want = platform::encode_answer(answer);
  std::size_t n = 0;
  for (std::size_t i = 0; i + 4 <= got.size(); i += 4) n += got.compare(i, 4, want) == 0;
  return n;
}

// A peer that writes `bytes` and reads answers only while its writes cannot go on; the
// answers it got (4 bytes each), or none when the connection broke or `bound` ran out.
std::optional<std::string> write_then_read(int fd, const std::string& bytes, std::size_t answers,
                                           std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string got;
  std::size_t sent = 0;
  while (got.size() < answers * 4) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, short(sent < bytes.size() ? POLLOUT | POLLIN : POLLIN), 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    if (p.revents & POLLOUT) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) return std::nullopt;
      if (n > 0) sent += std::size_t(n);
      continue;
    }
    char buf[64 * 1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return got;
    if (n > 0) got.append(buf, std::size_t(n));
  }
  return got;
}

TEST(InstanceProcess, WhileMegabytesOfEmptyFramesArriveThePageAnswersAndEveryFrameIsAnswered) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  RunningInstance first(desk, home);
  ASSERT_TRUE(first.ready()) << first.process().all_stderr();

  const std::size_t frames = 4 * 1024 * 1024 / 8;
  const std::string flood = unknown_frames(frames);
  int fd = connect_to(home.socket());
  ASSERT_GE(fd, 0);
  std::atomic<std::size_t> sent{0};
  std::thread writer([&] {
    pollfd p{fd, POLLOUT, 0};
    while (sent < flood.size() && ::poll(&p, 1, 60000) > 0) {
      const ssize_t n = ::send(fd, flood.data() + sent, std::min<std::size_t>(flood.size() - sent, 64 * 1024),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) return;
      if (n > 0) sent += std::size_t(n);
    }
  });
  std::string answers;
  std::thread reader([&] {
    char buf[64 * 1024];
    pollfd p{fd, POLLIN, 0};
    while (answers.size() < frames * 4 && ::poll(&p, 1, 60000) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      answers.append(buf, std::size_t(n));
    }
  });
  ASSERT_TRUE(poll_until(20s, [&] { return sent >= 256 * 1024; }));
  EXPECT_EQ(answer_within(first, "plugin:deep-link|get_current", 5s), kNoLinks);
  const bool during = sent < flood.size();
  writer.join();
  reader.join();
  ::close(fd);
  EXPECT_EQ(sent, flood.size());
  ASSERT_EQ(answers.size(), frames * 4);
  EXPECT_EQ(answers_of(answers, platform::kAnswerUnknown), frames);
  RecordProperty("flood_still_running_at_the_call", during ? "yes" : "no");
  EXPECT_EQ(first.invoke("plugin:deep-link|get_current"), kNoLinks);
}

TEST(InstanceProcess, ASlowReaderGetsEveryAnswerAndOneThatNeverReadsIsCutOff) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  RunningInstance first(desk, home, {}, {{"VELMOR_TEST_TIME_SCALE", "0.1"}});
  ASSERT_TRUE(first.ready()) << first.process().all_stderr();

  // Answers wait for the reader rather than being lost.
  const std::size_t frames = 80000;
  int slow = connect_to(home.socket());
  ASSERT_GE(slow, 0);
  auto got = write_then_read(slow, unknown_frames(frames), frames, 60s);
  ::close(slow);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), frames * 4);
  EXPECT_EQ(answers_of(*got, platform::kAnswerUnknown), frames);

  // A peer that never reads has its connection closed once its answers have waited 1 s
  // (10 s at the program's own time scale), and nothing else is held up meanwhile.
  int deaf = connect_to(home.socket());
  ASSERT_GE(deaf, 0);
  const std::string chunk = unknown_frames(8192);
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (std::size_t total = 0; !closed && total < 64 * 1024 * 1024 && std::chrono::steady_clock::now() < deadline;) {
    pollfd p{deaf, POLLOUT, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::send(deaf, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) total += std::size_t(n);
    closed = n < 0 && (errno == EPIPE || errno == ECONNRESET);
  }
  ::close(deaf);
  EXPECT_TRUE(closed);
  EXPECT_EQ(first.invoke("plugin:deep-link|get_current"), kNoLinks);
  EXPECT_TRUE(link_reaches(desk, home, first, "velmor://after/deaf"));
  ASSERT_EQ(first.close(), 0);
  EXPECT_EQ(occurrences(first.process().all_stderr(), "[single-instance] closed a connection whose peer read none"),
            1u)
      << first.process().all_stderr();
}

// Connections held until the instance has no descriptor left: it stops taking launches
// for a while instead of spinning, says so once, and takes them again once it can.
TEST(InstanceProcess, WithNoDescriptorLeftAcceptingPausesWithOneWarningAndComesBack) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  RunningInstance first(desk, home);
  ASSERT_TRUE(first.ready()) << first.process().all_stderr();
  const pid_t pid = first.process().pid();
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  auto open_fds = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  };
  rlimit old{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit low = old;
  low.rlim_cur = open_fds() + 4;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);

  // Four are taken, the rest wait in the listen backlog.
  std::vector<int> held;
  for (int i = 0; i < 12; ++i) {
    int fd = connect_to(home.socket());
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  ASSERT_TRUE(poll_until(20s, [&] { return open_fds() >= low.rlim_cur; }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(answer_within(first, "plugin:deep-link|get_current", 5s), kNoLinks);

  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(link_reaches(desk, home, first, "velmor://after/limit"));
  ASSERT_EQ(first.close(), 0);
  const std::string log = first.process().all_stderr();
  EXPECT_EQ(occurrences(log, "Too many open files"), 1u) << log.substr(0, 4000);
}

// Connections that a stuck launcher or a careless script opened and left idle cannot
// keep a later launch out: its link reaches the page within the launch's own bound.
TEST(InstanceProcess, WithThreeHundredIdleConnectionsHeldALaterLaunchsLinkReachesThePage) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  RunningInstance first(desk, home);
  ASSERT_TRUE(first.ready()) << first.process().all_stderr();

  IdlePeers idle(home.socket(), 300);
  EXPECT_TRUE(idle.all_held_within(30s)) << "only " << idle.held() << " could connect";
  EXPECT_TRUE(link_reaches(desk, home, first, "velmor://after/idle"));
  EXPECT_EQ(first.invoke("plugin:deep-link|get_current"), R"(probe answer ok ["velmor://after/idle"])");
  ASSERT_EQ(first.close(), 0);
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
  EXPECT_TRUE(link_reaches(desk, home, next, "velmor://after/kill"));
}

}  // namespace
}  // namespace velmor::testing

namespace velmor::testing {
namespace {

// The desktop entry as installed, registered in a private data folder: opening a velmor:
// link through the desktop reaches the running instance.
TEST(InstanceProcess, ALinkOpenedThroughTheDesktopEntryReachesTheRunningInstance) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  RunningInstance first(desk, home);
  ASSERT_TRUE(first.ready()) << first.process().all_stderr();

  std::ifstream in(VELMOR_DESKTOP_ENTRY);
  std::string entry((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  entry.replace(entry.find("@VELMOR_BIN@"), 12, fs::path(kProgram).parent_path().string());
  Home other;
  fs::create_directories(other.data / "applications");
  write_file(other.data / "applications" / "ai.velmor.studio.desktop", entry);
  fs::create_directories(other.dir / "config");
  write_file(other.dir / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/velmor=ai.velmor.studio.desktop\n");

  auto env = desk.env(other.env(home.run));
  env["XDG_DATA_DIRS"] = "/usr/share";
  ChildProcess open("/usr/bin/gio", {"open", "velmor://x/1"}, env);
  open.close_stdin();
  EXPECT_EQ(open.wait(20s), 0) << open.all_stderr();
  EXPECT_EQ(first.next_line(), event_line("velmor://x/1"));
}

// The entry as `cmake --install` writes it passes the desktop's own check without a hint,
// and names the class the program's window carries, so a dock ties the window to it.
TEST(InstanceProcess, TheInstalledDesktopEntryValidatesAndNamesTheWindowsClass) {
  TempDir prefix;
  ChildProcess install(VELMOR_CMAKE, {"--install", VELMOR_BUILD_DIR, "--prefix", prefix.path().string(),
                                      "--component", "desktop-entry"},
                       environment_without_user_folders());
  install.close_stdin();
  ASSERT_EQ(install.wait(60s), 0) << install.all_stderr();
  const fs::path entry = prefix / "share" / "applications" / "ai.velmor.studio.desktop";
  ASSERT_TRUE(fs::exists(entry));

  ChildProcess validate("/usr/bin/desktop-file-validate", {entry.string()}, environment_without_user_folders());
  validate.close_stdin();
  EXPECT_EQ(validate.wait(30s), 0);
  EXPECT_EQ(validate.all_stdout() + validate.all_stderr(), "");

  std::ifstream in(entry);
  std::string line, wm_class;
  while (std::getline(in, line))
    if (line.starts_with("StartupWMClass=")) wm_class = line.substr(15);
  ASSERT_FALSE(wm_class.empty());

  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  ChildProcess app(kProgram, {}, desk.env(home.env(home.run)));
  const auto window = desk.wait_for_window("Velmor");
  ASSERT_TRUE(window) << app.all_stderr();
  auto prop = desk.tool("xprop", {"-id", *window, "WM_CLASS"});
  ASSERT_EQ(prop.code, 0) << prop.err;
  // WM_CLASS(STRING) = "instance", "class"
  const auto comma = prop.out.rfind(", \"");
  ASSERT_NE(comma, std::string::npos) << prop.out;
  const std::string shown_class = prop.out.substr(comma + 3, prop.out.rfind('"') - comma - 3);
  EXPECT_EQ(shown_class, wm_class) << prop.out;
  EXPECT_EQ(close_and_wait(desk, *window, app), 0);
}

}  // namespace
}  // namespace velmor::testing
