// The main window comes back where the user left it, across real runs of the program.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/app/probe_session.hpp"

namespace velmor::testing {
namespace {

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
