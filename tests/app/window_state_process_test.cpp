// The main window comes back where the user left it, across real runs of the program.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/app/probe_session.hpp"

namespace velmor::testing {
namespace {

TEST(WindowStateProcess, AMovedAndResizedWindowComesBackTheSameAndGarbageIsIgnored) {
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
  EXPECT_EQ(again.close(), 0);
}

}  // namespace
}  // namespace velmor::testing
