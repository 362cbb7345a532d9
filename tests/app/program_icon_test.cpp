// The program's own icon, drawn from the resource inside the executable.
#include "app/program_icon.hpp"

#include <gtest/gtest.h>

#include <array>

#include "context/generated_context.hpp"
#include "log/log.hpp"

namespace velmor::app {
namespace {

// Rows run top to bottom with four bytes per pixel. For example, pixel (4, 20) of a 32-wide icon
// starts at byte (20*32+4)*4 = 2576.
std::array<uint8_t, 4> pixel(const context::Icon& icon, uint32_t x, uint32_t y) {
  const size_t at = (size_t(y) * icon.width + x) * 4;
  return {icon.rgba[at], icon.rgba[at + 1], icon.rgba[at + 2], icon.rgba[at + 3]};
}

TEST(ProgramIcon, TheContextGetsTheDrawnIconAt32WithoutAWarning) {
  log::Capture capture;
  const context::GeneratedContext ctx = context::generated_context(context::AssetTable{}, program_icon_source());
  // Every captured line's level must compare greater than Warn, so a warning while the context is
  // built fails the test.
  for (const auto& line : capture.lines()) EXPECT_GT(int(line.level), int(log::Level::Warn)) << line.message;
  ASSERT_TRUE(ctx.default_window_icon.has_value());
  const context::Icon& icon = *ctx.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 32u * 32 * 4);
  // The drawing itself: a rounded dark square with a light "V" in it.
  EXPECT_LT(pixel(icon, 0, 0)[3], 128) << "the corner is rounded off";
  EXPECT_EQ(pixel(icon, 4, 20), (std::array<uint8_t, 4>{0x16, 0x16, 0x16, 0xff}));
  EXPECT_GT(pixel(icon, 16, 22)[0], 0xc0) << "the V's point";
}

TEST(ProgramIcon, DrawnAtTheAskedSizeOrRefused) {
  struct Case {
    uint32_t w, h;
    bool ok;
  };
  // The cases cover two squares, 48x24 to show width and height need not match, and two sizes that
  // are refused: a zero width and a 4096 height.
  for (const Case& c : {Case{16, 16, true}, Case{256, 256, true}, Case{48, 24, true}, Case{0, 32, false},
                        Case{32, 4096, false}}) {
    auto icon = load_program_icon(c.w, c.h);
    ASSERT_EQ(icon.ok(), c.ok) << c.w << "x" << c.h;
    if (icon) {
      EXPECT_EQ(icon->width, c.w);
      EXPECT_EQ(icon->height, c.h);
      // The buffer holds exactly four bytes per pixel, with no row padding.
      EXPECT_EQ(icon->rgba.size(), size_t(c.w) * c.h * 4);
    }
  }
}

}  // namespace
}  // namespace velmor::app
