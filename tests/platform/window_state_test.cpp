#include "platform/window_state.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace velmor::platform {
namespace {

constexpr std::uint32_t kFlags = 1 | 2 | 4 | 16;

TEST(WindowStateFile, KeepsOnlyTheFlaggedFieldsAndReadsThemBack) {
  testing::TempDir dir;
  const auto file = dir / "cfg" / ".window-state.json";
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
  const char* garbage[] = {"", "not json", "[1,2]", "{\"main\": 7}", "{\"main\": {\"width\": \"wide\"}}"};
  for (const char* g : garbage) {
    SCOPED_TRACE(g);
    testing::TempDir dir;
    const auto file = dir / ".window-state.json";
    testing::write_file(file, g);
    auto states = read_window_states(file, kFlags);
    for (const auto& [label, s] : states) EXPECT_EQ(s.width, 0) << label;
    ASSERT_TRUE(write_window_states(file, {{"main", {800, 600, 0, 0, false, true}}}, kFlags));
    EXPECT_EQ(read_window_states(file, kFlags)["main"].width, 800);
  }
}

}  // namespace
}  // namespace velmor::platform
