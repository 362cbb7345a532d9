// A restart asked for by the page, with real processes on a private desktop: the program
// comes back as a new process that keeps the window where it was and serves later launches,
// and after an update it is the installed file that starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "fake_update_server/fake_update_server.hpp"
#include "shell/plugins/minisign_tool.hpp"
#include "tests/app/probe_session.hpp"

namespace velmor::testing {
namespace {

constexpr const char* kProgram = VELMOR_PROGRAM;

// Asks for the restart. The loop may end before the page's answer is printed: the first
// line after it is the answer, or already what the next program prints.
std::optional<std::string> restart(RunningInstance& app) {
  app.process().write_stdin(json::array({"plugin:process|restart", json::object()}).dump() + "\n");
  auto line = app.process().next_stdout_line(60s);
  if (line == "probe answer ok null") line = app.process().next_stdout_line(60s);
  return line;
}

// The restarted program is no child of ours: its parent ends. This process adopts it so
// that it can be waited for, and killed at the end whatever happened.
class Adopted {
 public:
  Adopted() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Adopted() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void take(pid_t pid) { pid_ = pid; }
  // A process still running at `bound` has its threads' stacks added to the failure.
  std::optional<int> wait(std::chrono::milliseconds bound) {
    if (!ends_within(pid_, bound)) {
      ADD_FAILURE() << "the restarted program did not end within " << bound.count() << " ms; its threads:\n"
                    << thread_stacks(pid_);
      return std::nullopt;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
  }

 private:
  pid_t pid_ = -1;
};

std::optional<pid_t> window_pid(const DesktopSession& desk, const std::string& window) {
  auto r = desk.tool("xdotool", {"getwindowpid", window});
  if (r.code != 0) return std::nullopt;
  return pid_t(std::stol(r.out));
}

TEST(RestartProcess, TheWindowComesBackAsANewProcessWhereItWasAndLaterLaunchesReachIt) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  RunningInstance app(desk, home);
  ASSERT_EQ(app.ready(), "null") << app.process().all_stderr();
  const pid_t first = app.process().pid();
  ASSERT_EQ(window_pid(desk, app.window()), first);

  ASSERT_EQ(desk.tool("xdotool", {"windowsize", "--sync", app.window(), "1100", "720"}).code, 0);
  ASSERT_EQ(desk.tool("xdotool", {"windowmove", "--sync", app.window(), "130", "80"}).code, 0);
  std::optional<Geometry> before;
  ASSERT_TRUE(poll_until(10s, [&] {
    before = window_geometry(desk, app.window());
    return before && before->width == 1100;
  }));

  Adopted restarted;  // ends before `app`, whose output it shares
  // The new process writes to the same output: its page is up with no link.
  ASSERT_EQ(restart(app), "probe ready null");
  EXPECT_EQ(app.process().wait(30s), 0);
  auto window = desk.wait_for_window("Velmor");
  ASSERT_TRUE(window);
  auto pid = window_pid(desk, *window);
  ASSERT_TRUE(pid);
  EXPECT_NE(*pid, first);
  restarted.take(*pid);

  // The window state was saved before the new process read it.
  auto after = window_geometry(desk, *window);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->width, before->width);
  EXPECT_EQ(after->height, before->height);
  EXPECT_EQ(after->x, before->x);
  EXPECT_EQ(after->y, before->y);

  // The new process holds the instance: a later launch hands it its link and ends.
  Home other;
  ChildProcess later(kProgram, {"velmor://after/restart"}, desk.env(other.env(home.run)));
  later.close_stdin();
  EXPECT_EQ(later.wait(15s), 0) << later.all_stderr();
  EXPECT_EQ(app.process().next_stdout_line(20s), event_line("velmor://after/restart"));

  close_window(desk, *window);
  EXPECT_EQ(restarted.wait(30s), 0);
}

TEST(RestartProcess, ExitFromThePageEndsWithItsCodeAfterTheExitHooksRan) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  const fs::path state = home.dir / "config" / "ai.velmor.studio" / ".window-state.json";
  {
    RunningInstance app(desk, home);
    ASSERT_TRUE(app.ready()) << app.process().all_stderr();
    ASSERT_EQ(desk.tool("xdotool", {"windowsize", "--sync", app.window(), "1050", "710"}).code, 0);
    ASSERT_TRUE(poll_until(10s, [&] {
      auto g = window_geometry(desk, app.window());
      return g && g->width == 1050;
    }));
    app.process().write_stdin(json::array({"plugin:process|exit", {{"code", 3}}}).dump() + "\n");
    EXPECT_EQ(app.process().wait(30s), 3) << app.process().all_stderr();
  }
  std::ifstream in(state);
  auto saved = json::parse(in, nullptr, false);
  EXPECT_EQ(saved["main"]["width"], 1050) << saved.dump();
  // The instance lock went with it: the next launch runs as the instance.
  RunningInstance next(desk, home);
  EXPECT_TRUE(next.ready()) << next.process().all_stderr();
}

// The low 8 bits of 256 and -256 are 0: such codes must not end as success.
TEST(RestartProcess, ExitWithACodeOutsideZeroTo255EndsAs255) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  for (int code : {256, -256}) {
    Home home;
    RunningInstance app(desk, home);
    ASSERT_TRUE(app.ready()) << app.process().all_stderr();
    app.process().write_stdin(json::array({"plugin:process|exit", {{"code", code}}}).dump() + "\n");
    EXPECT_EQ(app.process().wait(30s), 255) << code << "\n" << app.process().all_stderr();
  }
}

// The program runs from a folder of its own, so that the install replaces that copy.
fs::path own_copy_of_the_program(const fs::path& folder) {
  const fs::path program = folder / "velmor";
  std::error_code ec;
  fs::create_hard_link(probe::kTestProgram, program, ec);
  if (ec) fs::copy_file(probe::kTestProgram, program);
  return program;
}

TEST(RestartProcess, AfterAnInstallTheRestartRunsTheInstalledVersion) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  TempDir bin;
  const fs::path program = own_copy_of_the_program(bin.path());

  MinisignKey key;
  const fs::path stand_in = bin / "stand-in";
  write_file(stand_in, "#!/bin/sh\necho \"stand-in 9.9.9 with $# arguments\"\n");
  const std::string served = read_file(stand_in);
  FakeUpdateServer server;
  server.route("/files/velmor", {200, "application/octet-stream", served});
  server.route("/updates/linux/x86_64/1.1.338",
               {200, "application/json",
                json{{"version", "9.9.9"},
                     {"notes", "stand-in"},
                     {"date", "2026-12-01T00:00:00Z"},
                     {"url", server.origin() + "/files/velmor"},
                     {"signature", base64(key.sign(stand_in))}}
                    .dump()});

  Home home;
  RunningInstance app(desk, home, {},
                      {{"VELMOR_TEST_UPDATE_ENDPOINT", server.origin() + "/updates/{{target}}/{{arch}}/{{current_version}}"},
                       {"VELMOR_TEST_UPDATE_PUBKEY", key.public_key_base64()}},
                      program.string());
  ASSERT_TRUE(app.ready()) << app.process().all_stderr();

  const std::string offered = app.invoke("plugin:updater|check");
  ASSERT_TRUE(offered.starts_with("probe answer ok {")) << offered;
  const json update = json::parse(offered.substr(16));
  EXPECT_EQ(update["version"], "9.9.9");
  ASSERT_EQ(app.invoke_with("plugin:updater|download_and_install", {{"rid", update["rid"]}}),
            "probe answer ok null")
      << app.process().all_stderr();
  EXPECT_EQ(sha256_hex(read_file(program)), sha256_hex(served));

  EXPECT_EQ(restart(app), "stand-in 9.9.9 with 0 arguments");
  EXPECT_EQ(app.process().wait(30s), 0);
}

}  // namespace
}  // namespace velmor::testing
