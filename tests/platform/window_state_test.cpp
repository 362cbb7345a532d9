/*
 * Tests the window-state file and the placement math. write_window_states and read_window_states
 * carry a map from label to size, position and flags through a JSON file, and the flags argument
 * chooses which fields are stored. place_window decides whether a saved position can still be
 * reached on the given work areas, and clamps the size. fit_frame shrinks an oversized frame into
 * the screen. The failing-write test runs in a forked child with a file-size limit, and the child
 * reports its error text back over a pipe.
 */
#include "platform/window_state.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace velmor::platform {
namespace {

// With this set, all six fields of a state appear in the written file, as the first test shows.
constexpr std::uint32_t kFlags = 1 | 2 | 4 | 16;

TEST(WindowStateFile, KeepsOnlyTheFlaggedFieldsAndReadsThemBack) {
  testing::TempDir dir;
  const auto file = dir / "cfg" / ".window-state.json";
  // The six values are width, height, x, y, maximized and decorated, in the order the JSON below
  // shows.
  WindowStates states{{"main", {1200, 700, 40, 30, true, false}}};
  ASSERT_TRUE(write_window_states(file, states, kFlags));
  std::ifstream in(file);
  auto doc = nlohmann::json::parse(in);
  EXPECT_EQ(doc, (nlohmann::json{{"main",
                                  {{"width", 1200}, {"height", 700}, {"x", 40}, {"y", 30}, {"maximized", true},
                                   {"decorated", false}}}}));
  auto back = read_window_states(file, kFlags);
  ASSERT_EQ(back.count("main"), 1u);
  EXPECT_EQ(back["main"].width, 1200);
  EXPECT_EQ(back["main"].y, 30);
  EXPECT_TRUE(back["main"].maximized);
  EXPECT_FALSE(back["main"].decorated);
}

TEST(WindowStateFile, AFileThatDoesNotParseReadsAsEmptyAndIsReplacedWhole) {
  // These are: empty, not JSON, an array, an entry that is not an object, and a field of the wrong
  // type.
  const char* garbage[] = {"", "not json", "[1,2]", "{\"main\": 7}", "{\"main\": {\"width\": \"wide\"}}"};
  for (const char* g : garbage) {
    SCOPED_TRACE(g);
    testing::TempDir dir;
    const auto file = dir / ".window-state.json";
    testing::write_file(file, g);
    auto states = read_window_states(file, kFlags);
    // A bad file may still yield entries, but none may carry a width read from it.
    for (const auto& [label, s] : states) EXPECT_EQ(s.width, 0) << label;
    // The following write replaces the whole file, and the new width reads back.
    ASSERT_TRUE(write_window_states(file, {{"main", {800, 600, 0, 0, false, true}}}, kFlags));
    EXPECT_EQ(read_window_states(file, kFlags)["main"].width, 800);
  }
}

// A write that fails leaves the file as it was and no temporary file beside it, and its
// error carries the system's reason. The full disk is a file-size limit in a child
// process, which holds for root too.
TEST(WindowStateFile, AFailedWriteLeavesNoTemporaryFileAndSaysWhy) {
  const WindowStates states{{"main", {1200, 700, 40, 30, false, true}}};
  {
    SCOPED_TRACE("disk full");
    testing::TempDir dir;
    const auto file = dir / ".window-state.json";
    testing::write_file(file, "{}");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{16, 16};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      const Status s = write_window_states(file, states, kFlags);
      // The result goes through the pipe because a failed expectation in the forked child would
      // never reach the parent's test.
      const std::string text = s ? "ok" : s.error();
      (void)!::write(fds[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    // The read ends at EOF, which arrives when the child exits, since the parent already closed
    // its own write end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_NE(text.find(std::strerror(EFBIG)), std::string::npos) << text;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    // Only the original file is left, with no temporary beside it.
    EXPECT_EQ(names, std::vector<std::string>{".window-state.json"});
    // The file still holds "{}", so it reads as empty.
    EXPECT_TRUE(read_window_states(file, kFlags).empty());
  }
  {
    SCOPED_TRACE("config folder is a file");
    testing::TempDir dir;
    // A plain file named cfg sits where the folder would go, so the write fails with ENOTDIR.
    testing::write_file(dir / "cfg", "");
    const Status s = write_window_states(dir / "cfg" / ".window-state.json", states, kFlags);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find(std::strerror(ENOTDIR)), std::string::npos) << s.error();
  }
}

TEST(WindowPlacement, TheSavedPlaceHoldsOnlyWhileTheTitleBarCanBeGrabbedOnAWorkArea) {
  // The left monitor lies at negative x. under_panel starts 30 px down, so y 0 is off that work
  // area.
  const ScreenArea left{-1920, 0, 1920, 1080}, primary{0, 0, 1600, 1000}, right{1600, 0, 1920, 1080};
  const ScreenArea under_panel{0, 30, 1600, 970};
  struct Case {
    const char* what;
    WindowGeometry saved;
    std::vector<ScreenArea> areas;
    std::optional<std::pair<int, int>> position;
    // A nullopt position means the saved place is dropped. A sliver of 30 px at x 1570 is refused,
    // but 100 px left of the edge at x -1000 is kept. The "two monitors" width of 3520 is the span
    // of 1600 plus 1920, and its height 1080 is the taller monitor's.
    int width, height;
  } cases[] = {
      {"on the primary monitor", {1100, 720, 130, 80}, {primary}, std::pair{130, 80}, 1100, 720},
      {"on a monitor right of it", {1100, 720, 1700, 50}, {primary, right}, std::pair{1700, 50}, 1100, 720},
      {"on a monitor left of it", {1100, 720, -1500, 50}, {left, primary}, std::pair{-1500, 50}, 1100, 720},
      {"across two monitors", {3000, 900, 100, 0}, {primary, right}, std::pair{100, 0}, 3000, 900},
      {"on a monitor unplugged since", {1100, 720, 1700, 50}, {primary}, std::nullopt, 1100, 720},
      {"far off and larger than the screen", {2400, 1500, 5000, 4000}, {primary}, std::nullopt, 1600, 1000},
      {"on screen and larger than it", {2600, 1900, 0, 0}, {primary}, std::pair{0, 0}, 1600, 1000},
      {"larger than two monitors together", {4000, 1200, 100, 0}, {primary, right}, std::pair{100, 0}, 3520, 1080},
      {"only a sliver at the right edge", {1100, 720, 1570, 80}, {primary}, std::nullopt, 1100, 720},
      {"enough at the left edge", {1100, 720, -1000, 80}, {primary}, std::pair{-1000, 80}, 1100, 720},
      {"title bar above the top", {1100, 720, 100, -40}, {primary}, std::nullopt, 1100, 720},
      {"title bar partly above the top", {1100, 720, 100, -20}, {primary}, std::pair{100, -20}, 1100, 720},
      {"title bar under a panel", {1100, 720, 100, 0}, {under_panel}, std::nullopt, 1100, 720},
      {"below the bottom", {1100, 720, 100, 995}, {primary}, std::nullopt, 1100, 720},
      {"narrower than a grip, on screen", {40, 40, 1560, 10}, {primary}, std::pair{1560, 10}, 40, 40},
      {"no monitor known", {2400, 1500, 5000, 4000}, {}, std::pair{5000, 4000}, 2400, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The third argument is the primary area. An empty list goes with an empty area, and then the
    // saved geometry comes back unchanged.
    const Placement p = place_window(c.saved, c.areas, c.areas.empty() ? ScreenArea{} : primary);
    EXPECT_EQ(p.position, c.position);
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, c.height);
  }
}

// A frame larger than the area is shrunk into it on that axis; where it fits it stays,
// also partly off the area.
TEST(WindowPlacement, AFrameLargerThanItsAreaIsShrunkAndMovedIntoIt) {
  const ScreenArea screen{0, 0, 1600, 1000};
  struct Case {
    const char* what;
    ScreenArea frame;
    int client_width, client_height;
    FrameFit want;
  } cases[] = {
      {"client as large as the screen", {-1, -22, 1602, 1025}, 1600, 1000, {1598, 975, 0, 0}},
      {"fits", {100, 80, 1102, 745}, 1100, 720, {1100, 720, 100, 80}},
      {"fits but overhangs the right edge", {900, 80, 1102, 745}, 1100, 720, {1100, 720, 900, 80}},
      {"wider only", {300, 50, 1700, 745}, 1698, 720, {1598, 720, 0, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FrameFit f = fit_frame(c.frame, c.client_width, c.client_height, screen);
    EXPECT_EQ(f.width, c.want.width);
    EXPECT_EQ(f.height, c.want.height);
    EXPECT_EQ(f.frame_x, c.want.frame_x);
    EXPECT_EQ(f.frame_y, c.want.frame_y);
  }
}

}  // namespace
}  // namespace velmor::platform
