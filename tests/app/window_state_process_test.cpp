// The main window comes back where the user left it, across real runs of the program.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>

#include "tests/app/probe_session.hpp"

namespace velmor::testing {
namespace {

fs::path state_file(const Home& home) { return home.dir / "config" / "ai.velmor.studio" / ".window-state.json"; }

void save_state(const Home& home, const json& main) {
  fs::create_directories(state_file(home).parent_path());
  write_file(state_file(home), json{{"main", main}}.dump());
}

// A decorated window's state as the file keeps it.
json state(int width, int height, int x, int y, bool maximized = false) {
  return {{"width", width}, {"height", height}, {"x", x}, {"y", y}, {"maximized", maximized}, {"decorated", true}};
}

json saved_main(const Home& home) {
  std::ifstream in(state_file(home));
  auto doc = json::parse(in, nullptr, false);
  return doc.is_object() && doc.contains("main") ? doc["main"] : json();
}

bool is_maximized(const DesktopSession& desk, const std::string& id) {
  auto state = desk.tool("xprop", {"-id", id, "_NET_WM_STATE"}, 5s);
  return state.out.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
         state.out.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
}

// The window manager's frame around the window: left, right, top, bottom.
std::optional<std::array<int, 4>> frame_extents(const DesktopSession& desk, const std::string& id) {
  auto r = desk.tool("xprop", {"-id", id, "_NET_FRAME_EXTENTS"}, 5s);
  std::array<int, 4> e{};
  if (r.code != 0 || std::sscanf(r.out.c_str(), "_NET_FRAME_EXTENTS(CARDINAL) = %d, %d, %d, %d", &e[0], &e[1], &e[2],
                                 &e[3]) != 4)
    return std::nullopt;
  return e;
}

// The same size, and the same place but for the frame's border: window managers differ on
// whether a place names the frame's corner or the client's.
bool same(const std::optional<Geometry>& a, const std::optional<Geometry>& b) {
  return a && b && std::abs(a->x - b->x) <= 2 && std::abs(a->y - b->y) <= 2 && a->width == b->width &&
         a->height == b->height;
}

void expect_saved(const Home& home, const json& want) {
  const json got = saved_main(home);
  ASSERT_TRUE(got.is_object()) << got;
  for (const char* key : {"width", "height", "maximized", "decorated"}) EXPECT_EQ(got[key], want[key]) << key;
  for (const char* key : {"x", "y"})
    EXPECT_LE(std::abs(got.value(key, 0) - want[key].get<int>()), 2) << key << " " << got;
}

// The user double-clicks the title bar, the window manager's own way to maximize or un-maximize.
void double_click_title_bar(const DesktopSession& desk, RunningInstance& app) {
  auto g = window_geometry(desk, app.window());
  auto e = frame_extents(desk, app.window());
  ASSERT_TRUE(g && e);
  const std::string x = std::to_string(g->x + g->width / 2), y = std::to_string(g->y - (*e)[2] / 2);
  EXPECT_EQ(desk.tool("xdotool", {"mousemove", "--sync", x, y, "click", "--repeat", "2", "--delay", "80", "1"}).code, 0);
}

// Un-maximized by the page, or by the user from the title bar.
enum class Unmaximize { kPage, kTitleBar };

void unmaximize(const DesktopSession& desk, RunningInstance& app, Unmaximize how) {
  if (how == Unmaximize::kPage) {
    EXPECT_EQ(app.invoke_with("plugin:window|internal_toggle_maximize", {{"label", "main"}}), "probe answer ok null");
    return;
  }
  double_click_title_bar(desk, app);
}

std::string text(const std::optional<Geometry>& g) {
  return g ? std::to_string(g->width) + "x" + std::to_string(g->height) + "+" + std::to_string(g->x) + "+" +
                 std::to_string(g->y)
           : "no geometry";
}

// The user moves the window's frame to x,y, as a window manager's move does; back once the
// window stands there.
void move(const DesktopSession& desk, RunningInstance& app, int x, int y) {
  ASSERT_EQ(desk.tool("xdotool", {"windowmove", "--sync", app.window(), std::to_string(x), std::to_string(y)}).code,
            0);
  std::optional<Geometry> g;
  EXPECT_TRUE(poll_until(10s, [&] {
    g = window_geometry(desk, app.window());
    const auto e = frame_extents(desk, app.window()).value_or(std::array<int, 4>{});
    return g && g->x - e[0] == x && g->y - e[2] == y;
  })) << text(g);
}

// A run over a state that opens maximized, closed while maximized.
void run_maximized(const DesktopSession& desk, const Home& home) {
  RunningInstance app(desk, home);
  ASSERT_TRUE(app.ready()) << app.process().all_stderr();
  ASSERT_TRUE(poll_until(10s, [&] { return is_maximized(desk, app.window()); }));
  EXPECT_EQ(app.close(), 0);
}

// A run over a state that opens maximized, un-maximized `how` and closed once the window
// stands where `back` holds, given its geometry and its frame's extents.
void run_unmaximized(const DesktopSession& desk, const Home& home, Unmaximize how,
                     const std::function<bool(const Geometry&, const std::array<int, 4>&)>& back) {
  RunningInstance app(desk, home);
  ASSERT_TRUE(app.ready()) << app.process().all_stderr();
  ASSERT_TRUE(poll_until(10s, [&] { return is_maximized(desk, app.window()); }));
  unmaximize(desk, app, how);
  std::optional<Geometry> g;
  EXPECT_TRUE(poll_until(10s, [&] {
    g = window_geometry(desk, app.window());
    return !is_maximized(desk, app.window()) && g &&
           back(*g, frame_extents(desk, app.window()).value_or(std::array<int, 4>{}));
  })) << text(g);
  EXPECT_EQ(app.close(), 0);
}

// Restored maximized, the window keeps its saved normal size and place underneath: un-maximized
// it is where it would have opened normal, and a close while maximized keeps that too. The
// second case has the default size, so the window manager maximizes it with no resize between.
// The third is smaller than the window allows (a file from an older version, or edited): it
// stands for the smallest size, and is kept as that. Each case is three runs of the program:
// a test of its own, with its own time.
struct RestoredMaximized {
  const char* name;
  int width, height, x, y;
  Unmaximize how;
  int want_width, want_height;
};

void PrintTo(const RestoredMaximized& c, std::ostream* os) { *os << c.name; }

class WindowStateMaximized : public ::testing::TestWithParam<RestoredMaximized> {};

TEST_P(WindowStateMaximized, AWindowRestoredMaximizedUnmaximizesToItsSavedNormalSizeAndPlace) {
  const RestoredMaximized& c = GetParam();
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  const json normal = state(c.want_width, c.want_height, c.x, c.y);
  save_state(home, state(c.width, c.height, c.x, c.y));
  std::optional<Geometry> reference;
  {
    RunningInstance app(desk, home);
    ASSERT_TRUE(app.ready()) << app.process().all_stderr();
    reference = window_geometry(desk, app.window());
    ASSERT_TRUE(reference);
    EXPECT_EQ(reference->width, c.want_width);
    EXPECT_EQ(reference->height, c.want_height);
    EXPECT_EQ(app.close(), 0);
  }

  save_state(home, state(c.width, c.height, c.x, c.y, true));
  run_maximized(desk, home);
  expect_saved(home, state(c.want_width, c.want_height, c.x, c.y, true));

  run_unmaximized(desk, home, c.how, [&](const Geometry& g, const auto&) { return same(g, reference); });
  expect_saved(home, normal);
}

INSTANTIATE_TEST_SUITE_P(WindowStateProcess, WindowStateMaximized,
                         ::testing::Values(RestoredMaximized{"ByThePage", 1111, 733, 157, 121, Unmaximize::kPage, 1111, 733},
                                           RestoredMaximized{"AtTheDefaultSizeFromTheTitleBar", 1400, 900, 99, 37,
                                                             Unmaximize::kTitleBar, 1400, 900},
                                           RestoredMaximized{"BelowTheSmallestSize", 800, 600, 157, 121,
                                                             Unmaximize::kTitleBar, 1024, 700}),
                         [](const ::testing::TestParamInfo<RestoredMaximized>& info) { return std::string(info.param.name); });

// Opened from a saved state it cannot stand at exactly (smaller than the window allows), the
// window remembers again what the user does with it: a move, a maximize. The next launch
// comes back so.
TEST(WindowStateProcess, WhatTheUserDoesToAWindowRestoredFromASizeItCannotTakeIsSaved) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  enum class Act { kMove, kMaximize };
  const struct {
    const char* what;
    Act act;
    json want;
  } cases[] = {
      {"moved", Act::kMove, state(1024, 700, 300, 200)},
      {"maximized", Act::kMaximize, state(1024, 700, 157, 121, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home home;
    save_state(home, state(800, 600, 157, 121));
    std::optional<Geometry> done;
    {
      RunningInstance app(desk, home);
      ASSERT_TRUE(app.ready()) << app.process().all_stderr();
      if (c.act == Act::kMove) {
        move(desk, app, 300, 200);
        done = window_geometry(desk, app.window());
      } else {
        double_click_title_bar(desk, app);
        ASSERT_TRUE(poll_until(10s, [&] { return is_maximized(desk, app.window()); }));
      }
      EXPECT_EQ(app.close(), 0);
    }
    expect_saved(home, c.want);

    RunningInstance again(desk, home);
    ASSERT_TRUE(again.ready()) << again.process().all_stderr();
    if (c.act == Act::kMove) {
      std::optional<Geometry> g;
      EXPECT_TRUE(poll_until(10s, [&] { return same(g = window_geometry(desk, again.window()), done); })) << text(g);
    } else {
      EXPECT_TRUE(poll_until(10s, [&] { return is_maximized(desk, again.window()); }));
    }
    EXPECT_EQ(again.close(), 0);
  }
}

// With no window manager the window has no frame, so the restore never sees one to fit: it
// ends a bounded time after the window is shown, and what the user does from then on is saved.
// A program that ends while the restore still waits (its bound made long here) ends cleanly,
// with the state it was restoring.
TEST(WindowStateProcess, WithNoWindowManagerTheRestoreEndsInBoundedTime) {
  DesktopSession desk(DesktopSession::WindowManager::kNone);
  ASSERT_TRUE(desk.ready());
  const struct {
    const char* what;
    const char* time_scale;
    bool move;
    json want;
  } cases[] = {
      {"moved", "0.05", true, state(1111, 733, 300, 200)},
      {"ended while the restore waits", "1000", false, state(1111, 733, 157, 121)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home home;
    save_state(home, state(1111, 733, 157, 121));
    RunningInstance app(desk, home, {}, {{"VELMOR_TEST_TIME_SCALE", c.time_scale}});
    ASSERT_TRUE(app.ready()) << app.process().all_stderr();
    if (c.move) move(desk, app, 300, 200);
    app.process().write_stdin(json::array({"plugin:process|exit", {{"code", 0}}}).dump() + "\n");
    EXPECT_EQ(app.process().wait(30s), 0) << app.process().all_stderr();
    expect_saved(home, c.want);
  }
}

// A window manager that maximizes every window as it maps it, before the restore has seen
// the saved size: the window is kept maximized, with its saved normal size and place under
// it, and un-maximized by the user it returns there and is kept so.
TEST(WindowStateProcess, AMaximizeByTheWindowManagerDuringTheRestoreIsKept) {
  DesktopSession desk(DesktopSession::WindowManager::kOpenbox,
                      R"(<application class="*"><maximized>yes</maximized></application>)");
  ASSERT_TRUE(desk.ready());
  Home home;
  const json normal = state(1111, 733, 157, 121);
  save_state(home, normal);
  run_maximized(desk, home);
  expect_saved(home, state(1111, 733, 157, 121, true));
  run_unmaximized(desk, home, Unmaximize::kTitleBar, [](const Geometry& g, const std::array<int, 4>& e) {
    return g.width == 1111 && g.height == 733 && std::abs(g.x - e[0] - 157) <= 2 && std::abs(g.y - e[2] - 121) <= 2;
  });
  expect_saved(home, normal);
}

// The screen here is 1600x1000 with no panel: a window saved larger fits with its frame, on
// screen or placed by the window manager, and never below the smallest size the window allows.
TEST(WindowStateProcess, AWindowSavedLargerThanTheScreenFitsWithItsFrame) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  const std::pair<int, int> places[] = {{0, 0}, {5000, 4000}};
  for (const auto& [x, y] : places) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    Home home;
    save_state(home, {{"width", 2600}, {"height", 1900}, {"x", x}, {"y", y}, {"maximized", false},
                      {"decorated", true}});
    RunningInstance app(desk, home);
    ASSERT_TRUE(app.ready()) << app.process().all_stderr();
    std::optional<Geometry> g;
    std::optional<std::array<int, 4>> e;
    const bool fits = poll_until(10s, [&] {
      g = window_geometry(desk, app.window());
      e = frame_extents(desk, app.window());
      return g && e && g->x - (*e)[0] >= 0 && g->y - (*e)[2] >= 0 && g->x + g->width + (*e)[1] <= 1600 &&
             g->y + g->height + (*e)[3] <= 1000;
    });
    ASSERT_TRUE(g && e);
    EXPECT_TRUE(fits) << "frame " << g->x - (*e)[0] << "," << g->y - (*e)[2] << " "
                      << g->width + (*e)[0] + (*e)[1] << "x" << g->height + (*e)[2] + (*e)[3];
    EXPECT_GE(g->width, 1024);
    EXPECT_GE(g->height, 700);
    EXPECT_EQ(app.close(), 0);
  }
}

// A config folder the state cannot be written to: the close says so once, with the reason.
TEST(WindowStateProcess, AStateThatCannotBeWrittenIsOneWarningWithTheReason) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  fs::create_directories(home.dir / "config");
  write_file(home.dir / "config" / "ai.velmor.studio", "");
  RunningInstance app(desk, home);
  ASSERT_TRUE(app.ready()) << app.process().all_stderr();
  EXPECT_EQ(app.close(), 0);
  const std::string err = app.process().all_stderr();
  std::vector<std::string> warnings;
  for (std::size_t at = 0; (at = err.find("[window-state]", at)) != std::string::npos; ++at)
    warnings.push_back(err.substr(at, err.find('\n', at) - at));
  ASSERT_EQ(warnings.size(), 1u) << err;
  EXPECT_NE(warnings[0].find(std::strerror(ENOTDIR)), std::string::npos) << warnings[0];
}

TEST(WindowStateProcess, AMovedAndResizedWindowComesBackTheSameAlsoAfterClosingFullscreenOverAGarbageFile) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  const fs::path file = home.dir / "config" / "ai.velmor.studio" / ".window-state.json";
  fs::create_directories(file.parent_path());
  write_file(file, "{ not json");

  std::optional<Geometry> before;
  {
    RunningInstance app(desk, home);
    ASSERT_TRUE(app.ready()) << app.process().all_stderr();
    ASSERT_EQ(desk.tool("xdotool", {"windowsize", "--sync", app.window(), "1100", "720"}).code, 0);
    ASSERT_EQ(desk.tool("xdotool", {"windowmove", "--sync", app.window(), "130", "80"}).code, 0);
    ASSERT_TRUE(poll_until(10s, [&] {
      before = window_geometry(desk, app.window());
      return before && before->width == 1100;
    }));
    EXPECT_EQ(app.close(), 0);
  }
  std::ifstream in(file);
  auto doc = json::parse(in, nullptr, false);
  ASSERT_TRUE(doc.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, _] : doc["main"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"decorated", "height", "maximized", "width", "x", "y"}));

  RunningInstance again(desk, home);
  ASSERT_TRUE(again.ready());
  auto after = window_geometry(desk, again.window());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->width, before->width);
  EXPECT_EQ(after->height, before->height);
  EXPECT_EQ(after->x, before->x);
  EXPECT_EQ(after->y, before->y);

  // Closed while fullscreen: it comes back normal, at the size it had before.
  EXPECT_EQ(again.invoke_with("desktop_view_action", {{"action", "toggle_fullscreen"}}), "probe answer ok null");
  ASSERT_TRUE(poll_until(10s, [&] {
    auto g = window_geometry(desk, again.window());
    return g && g->width == 1600;
  }));
  EXPECT_EQ(again.close(), 0);
  RunningInstance third(desk, home);
  ASSERT_TRUE(third.ready());
  auto normal = window_geometry(desk, third.window());
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->width, before->width);
  EXPECT_EQ(normal->height, before->height);
  auto state = desk.tool("xprop", {"-id", third.window(), "_NET_WM_STATE"});
  EXPECT_EQ(state.out.find("FULLSCREEN"), std::string::npos) << state.out;
  EXPECT_EQ(third.close(), 0);
}

// The screen here is 1600x1000: a place saved on a monitor that is gone, at the very edge,
// or a window larger than the screen, must still open where it can be seen, with its size
// kept where it fits.
TEST(WindowStateProcess, AWindowSavedOffTheCurrentScreenOpensOnIt) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  struct Case {
    const char* what;
    int width, height, x, y;
    int want_width, want_height;  // 0: at most the screen's
  } cases[] = {
      {"off screen", 1100, 720, 5000, 4000, 1100, 720},
      {"all but a sliver off screen", 1100, 720, 1590, 80, 1100, 720},
      {"off screen and larger than it", 2400, 1500, 5000, 4000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Home home;
    const fs::path file = home.dir / "config" / "ai.velmor.studio" / ".window-state.json";
    fs::create_directories(file.parent_path());
    write_file(file, json{{"main",
                           {{"width", c.width}, {"height", c.height}, {"x", c.x}, {"y", c.y}, {"maximized", false},
                            {"decorated", true}}}}
                         .dump());
    RunningInstance app(desk, home);
    ASSERT_TRUE(app.ready()) << app.process().all_stderr();
    auto g = window_geometry(desk, app.window());
    ASSERT_TRUE(g);
    EXPECT_GE(g->x, 0);
    EXPECT_GE(g->y, 0);
    EXPECT_LT(g->x, 1600 - 64);
    EXPECT_LT(g->y, 1000 - 64);
    if (c.want_width) {
      EXPECT_EQ(g->width, c.want_width);
      EXPECT_EQ(g->height, c.want_height);
      EXPECT_LE(g->x + g->width, 1600);
      EXPECT_LE(g->y + g->height, 1000);
    } else {
      EXPECT_LE(g->width, 1600);
      EXPECT_LE(g->height, 1000);
    }
    EXPECT_EQ(app.close(), 0);
  }
}

}  // namespace
}  // namespace velmor::testing
