#include <gtest/gtest.h>

#include <set>
#include <string>

#include "context/generated_context.hpp"
#include "log/log.hpp"

namespace velmor::context {
AssetTable fixture_web_client();
}

namespace velmor::context {
namespace {

IconSource icon_of(int metric_w, int metric_h, std::pair<uint32_t, uint32_t>* asked) {
  return IconSource{[=] { return std::pair<int, int>{metric_w, metric_h}; },
                    [=](uint32_t w, uint32_t h) -> Result<Icon> {
                      *asked = {w, h};
                      return Icon{std::vector<uint8_t>(size_t(w) * h * 4, 0xff), w, h};
                    }};
}

TEST(GeneratedContext, AssetsAnswerExactlyTheFixturePaths) {
  const AssetTable fixture = fixture_web_client();
  const GeneratedContext ctx = generated_context(fixture, IconSource{});
  ASSERT_NE(ctx.assets, nullptr);
  std::set<std::string_view> want, got;
  for (const AssetFile& f : fixture.list()) want.insert(f.path);
  for (const AssetFile& f : ctx.assets->list()) got.insert(f.path);
  EXPECT_EQ(got, want);
  // The same constant data, not a copy of the bytes.
  EXPECT_EQ(ctx.assets->list().data(), fixture.list().data());
  EXPECT_TRUE(ctx.assets->get("/index.html").has_value());
  EXPECT_FALSE(ctx.assets->get("/studio/").has_value());
}

TEST(GeneratedContext, MissingIconGivesOneWarningAndNoIcon) {
  log::Capture capture;
  const GeneratedContext ctx = generated_context(
      AssetTable{}, IconSource{nullptr, [](uint32_t, uint32_t) -> Result<Icon> { return err("resource not found"); }});
  EXPECT_FALSE(ctx.default_window_icon.has_value());
  size_t warnings = 0;
  for (const auto& line : capture.lines()) {
    if (line.level != log::Level::Warn) continue;
    ++warnings;
    EXPECT_EQ(line.message,
              "failed to load the default window icon from the application icon resource: resource not found");
  }
  EXPECT_EQ(warnings, 1u);
}

TEST(GeneratedContext, IconSizeFromMetricsOr32) {
  struct Case {
    int w, h;
    uint32_t want_w, want_h;
  };
  for (const Case& c : {Case{0, 0, 32, 32}, Case{-1, 48, 32, 48}, Case{16, 16, 16, 16}}) {
    std::pair<uint32_t, uint32_t> asked{};
    const GeneratedContext ctx = generated_context(AssetTable{}, icon_of(c.w, c.h, &asked));
    EXPECT_EQ(asked, (std::pair<uint32_t, uint32_t>{c.want_w, c.want_h}));
    ASSERT_TRUE(ctx.default_window_icon.has_value());
    EXPECT_EQ(ctx.default_window_icon->width, c.want_w);
    EXPECT_EQ(ctx.default_window_icon->rgba.size(), size_t(c.want_w) * c.want_h * 4);
  }
}

TEST(GeneratedContext, PartsInPlace) {
  std::pair<uint32_t, uint32_t> asked{};
  const GeneratedContext ctx = generated_context(AssetTable{}, icon_of(32, 32, &asked));
  EXPECT_EQ(ctx.config.identifier, "ai.velmor.studio");
  EXPECT_EQ(ctx.package_info.version.to_string(), "1.1.338");
  EXPECT_FALSE(ctx.app_icon.has_value());
  EXPECT_FALSE(ctx.plugin_scripts.has_value());
  EXPECT_EQ(ctx.command_access.manifests().size(), 19u);
  const CallOrigin local{true, "https://velmor-app.localhost/"};
  EXPECT_TRUE(ctx.command_access.check("plugin:app|version", "main", "main", local).ok());
  for (const auto& [id, p] : ctx.command_access.manifests().at("fs").permissions)
    for (const std::string& c : p.commands_allowed)
      EXPECT_FALSE(ctx.command_access.check("plugin:fs|" + c, "main", "main", local).ok()) << c;
}

}  // namespace
}  // namespace velmor::context
