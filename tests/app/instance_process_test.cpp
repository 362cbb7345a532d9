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
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_session/desktop_session.hpp"
#include "tests/app/probe_session.hpp"
#include "harness/child_process.hpp"
#include "platform/single_instance.hpp"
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
  desk.tool("xdotool", {"windowactivate", "--sync", *window, "key", "--clearmodifiers", "alt+F4"});
  EXPECT_EQ(app.wait(30s), 0);
}

}  // namespace
}  // namespace velmor::testing
