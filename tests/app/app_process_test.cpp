// The program as a user starts it: real processes on a private desktop (Xvfb, openbox, a
// session bus), looked at through the window system and screenshots.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "desktop_session/desktop_session.hpp"
#include "fake_crash_service/fake_crash_service.hpp"
#include "harness/child_process.hpp"
#include "support/temp_dir.hpp"
#include "tests/app/probe_session.hpp"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kProgram = VELMOR_PROGRAM;
constexpr const char* kTestProgram = VELMOR_TEST_PROGRAM;
constexpr const char* kStoreFailure = "[sync] failed to open state store: ";

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A private home for one run of the program.
struct Home {
  TempDir dir;
  fs::path data = dir / "data";
  std::map<std::string, std::string> env() const {
    auto e = environment_without_user_folders();
    e["HOME"] = dir.path().string();
    e["XDG_DATA_HOME"] = data.string();
    e["XDG_CONFIG_HOME"] = (dir / "config").string();
    e["XDG_CACHE_HOME"] = (dir / "cache").string();
    // WebKit's own processes keep some memory for good at exit; our leaks are found by
    // the unit tests.
    e["ASAN_OPTIONS"] = "detect_leaks=0";
    return e;
  }
};

TEST(AppProcess, TheWindowShowsTheFixtureClientAtItsSizeAndClosingItEndsWithZero) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  ChildProcess app(kProgram, {}, desk.env(home.env()));
  auto id = desk.wait_for_window("Velmor");
  ASSERT_TRUE(id) << app.all_stderr();

  auto g = window_geometry(desk, *id);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 1400);
  EXPECT_EQ(g->height, 900);
  // The program's own icon at the context's size; without it GTK hands the window
  // manager its theme's generic 48-pixel one.
  auto icon = desk.tool("xprop", {"-id", *id, "_NET_WM_ICON"});
  EXPECT_NE(icon.out.find("Icon (32 x 32)"), std::string::npos) << icon.out << icon.err;

  // The page has painted once its heading shows: light text on the dark background.
  fs::path shot = home.dir / "window.png";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  double text = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(desk.screenshot(shot.string()));
    text = bright_share(shot.string(), *g, 150);
    if (text > 0.0005) break;
  }
  EXPECT_GT(text, 0.0005) << "no text of the fixture page in " << shot;
  // Far from the heading, the page paints nothing of its own: the background shows.
  EXPECT_EQ(pixel_at(shot.string(), g->x + g->width - 20, g->y + g->height - 20), (Rgb{0x16, 0x16, 0x16}));

  EXPECT_EQ(close_and_wait(desk, *id, app), 0) << app.all_stderr();
  EXPECT_EQ(app.all_stderr().find("failed to load the default window icon"), std::string::npos) << app.all_stderr();
}

TEST(AppProcess, WithoutADisplayItEndsWith101AndSaysWhy) {
  Home home;
  auto env = home.env();
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  ChildProcess app(kProgram, {}, env);
  app.close_stdin();
  EXPECT_EQ(app.wait(30s), 101);
  EXPECT_NE(app.all_stderr().find("error while running Velmor: "), std::string::npos) << app.all_stderr();
}

// The state database cannot be opened: one error line, and the program runs on a store
// in memory, leaving whatever was there as it was.
TEST(AppProcess, AStoreThatCannotBeOpenedIsReplacedByOneInMemoryAndLeftUntouched) {
  struct Case {
    const char* name;
    std::function<fs::path(const Home&)> spoil;  // returns the file that must stay as it is
  };
  const Case cases[] = {
      {"data folder is a regular file",
       [](const Home& h) {
         write_file(h.data, "not a folder");
         return h.data;
       }},
      {"state.db is not a database",
       [](const Home& h) {
         fs::create_directories(h.data / "Velmor" / "sync");
         fs::path db = h.data / "Velmor" / "sync" / "state.db";
         write_file(db, std::string(4096, '\x5a') + "garbage, not SQLite");
         return db;
       }},
  };
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    fs::path kept = c.spoil(home);
    const std::string before = read_file(kept);
    ChildProcess app(kProgram, {}, desk.env(home.env()));
    auto id = desk.wait_for_window("Velmor");
    ASSERT_TRUE(id) << app.all_stderr();
    EXPECT_EQ(close_and_wait(desk, *id, app), 0);
    const std::string err = app.all_stderr();
    EXPECT_EQ(count_of(err, kStoreFailure), 1) << err;
    EXPECT_EQ(read_file(kept), before);
  }
}

TEST(AppProcess, ComponentsSetUpInOrderAndTheSetupHookRunsBeforeAnyWindow) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  auto env = desk.env(home.env());
  env["VELMOR_TEST_RECORD"] = "1";
  ChildProcess app(kTestProgram, {}, env);
  std::vector<std::string> lines;
  for (int i = 0; i < 11; ++i) {
    auto line = app.next_stdout_line(30s);
    ASSERT_TRUE(line) << app.all_stderr();
    lines.push_back(*line);
  }
  const std::vector<std::string> expected = {
      "setup single-instance toplevels=0",
      "setup window-state toplevels=0",
      "setup shell toplevels=0",
      "setup updater toplevels=0",
      "setup process toplevels=0",
      "setup deep-link toplevels=0",
      "setup dialog toplevels=0",
      "setup fs toplevels=0",
      "setup notification toplevels=0",
      "setup opener toplevels=0",
      "hook toplevels=0 desktop_state=zoom 1.000000 next_id 1 picked=managed",
  };
  EXPECT_EQ(lines, expected);
  auto id = desk.wait_for_window("Velmor");
  ASSERT_TRUE(id);
  EXPECT_EQ(close_and_wait(desk, *id, app), 0);
}

TEST(AppProcess, ASetupFailureEndsWith101AfterOneCrashReportIsSent) {
  fake::FakeCrashService service;
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  write_file(home.dir / "ca.pem", service.ca_pem());
  auto env = desk.env(home.env());
  env["VELMOR_TEST_CRASH_DSN"] = service.dsn();
  env["VELMOR_TEST_CRASH_CA"] = (home.dir / "ca.pem").string();
  env["VELMOR_TEST_FAIL_SETUP"] = "window refused";
  // A loaded machine may take longer than the 2 s the report is waited for.
  env["VELMOR_TEST_TIME_SCALE"] = "10";
  ChildProcess app(kTestProgram, {}, env);
  app.close_stdin();
  EXPECT_EQ(app.wait(30s), 101);
  EXPECT_NE(app.all_stderr().find("Failed to setup app: window refused"), std::string::npos) << app.all_stderr();
  // The report was out before the process ended: the guard's flush waited for it.
  auto got = service.envelopes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].raw.find("window refused"), std::string::npos);
}

}  // namespace
}  // namespace velmor::testing
