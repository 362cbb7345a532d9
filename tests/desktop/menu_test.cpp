#include "desktop/menu.hpp"

#include "desktop_fixture.hpp"

namespace velmor::desktop::testing {
namespace {

using MenuTest = DesktopTest;

TEST_F(MenuTest, WhatEachIdDoes) {
  struct Case {
    std::string id;
    std::vector<std::string> window_calls;
    std::optional<std::string> forwarded;  // the action of "desktop://menu"
    std::optional<std::string> opened;
  };
  const std::vector<std::string> focus = {"unminimize", "show", "set_focus"};
  const Case cases[] = {
      {"fe:", focus, "", std::nullopt},
      {"fe:new-game", focus, "new-game", std::nullopt},
      {"fe:view:reload", focus, "view:reload", std::nullopt},
      {"view:reload", {"reload"}, std::nullopt, std::nullopt},
      {"view:zoom_in", {"set_zoom"}, std::nullopt, std::nullopt},
      {"help:center", {}, std::nullopt, std::string(kHelpCenterUrl)},
      {"help:discord", {}, std::nullopt, std::string(kCommunityInviteUrl)},
      {"help:report-bug", {}, std::nullopt, bug_report_mail_url(app_->package.version)},
      {"fe", {}, std::nullopt, std::nullopt},
      {"view", {}, std::nullopt, std::nullopt},
      {"help:", {}, std::nullopt, std::nullopt},
      {"FE:x", {}, std::nullopt, std::nullopt},
      {"View:reload", {}, std::nullopt, std::nullopt},
      {"help:Center", {}, std::nullopt, std::nullopt},
      {"help:center ", {}, std::nullopt, std::nullopt},
      {"help:report-bug2", {}, std::nullopt, std::nullopt},
      {"", {}, std::nullopt, std::nullopt},
  };
  auto w = app_->add_main();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    w->clear_calls();
    app_->sink->clear();
    const std::size_t opened = app_->open.opened().size();
    menu_event_closure(*app_, c.id);
    EXPECT_EQ(w->calls(), c.window_calls);
    if (c.forwarded)
      expect_one_main_event("desktop://menu", {{"action", *c.forwarded}});
    else
      EXPECT_TRUE(app_->sink->events().empty());
    auto now_opened = app_->open.opened();
    ASSERT_EQ(now_opened.size(), opened + (c.opened ? 1 : 0));
    if (c.opened) EXPECT_EQ(now_opened.back(), *c.opened);
  }
  EXPECT_TRUE(records().empty());
}

TEST_F(MenuTest, AFailedViewActionIsOneWarning) {
  struct Case {
    bool main;
    const char* id;
    const char* message;
  };
  const Case cases[] = {
      {true, "view:", "[desktop] view action  failed: unknown view action ''"},
      {true, "view:spin", "[desktop] view action spin failed: unknown view action 'spin'"},
      {false, "view:reload", "[desktop] view action reload failed: main window not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    app_->windows.clear();
    if (c.main) app_->add_main();
    log_.clear();
    on_menu_event(*app_, c.id);
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].level, log::Level::Warn);
    EXPECT_EQ(r[0].message, c.message);
  }
  // Without a main window a forwarded request still emits, to nobody in particular.
  app_->sink->clear();
  on_menu_event(*app_, "fe:x");
  EXPECT_EQ(app_->sink->events().size(), 1u);
}

TEST_F(MenuTest, TheBugReportMail) {
  const std::string subject = "Bug%20report%20%28Velmor%20desktop%201.1.338%29";
  const std::string body =
      "What%20happened%3F%0A%0A%0AWhat%20did%20you%20expect%3F%0A%0A%0A---%0AApp%3A%201.1.338%0AOS%3A%20linux%20" +
      std::string(kArchWord) + "%0A";
  EXPECT_EQ(bug_report_mail_url(*context::SemVer::parse("1.1.338")),
            "mailto:" + std::string(kSupportMail) + "?subject=" + subject + "&body=" + body);
  const std::string pre = bug_report_mail_url(*context::SemVer::parse("2.0.0-beta.1+build.5"));
  EXPECT_NE(pre.find("?subject=Bug%20report%20%28Velmor%20desktop%202.0.0-beta.1%2Bbuild.5%29&"), std::string::npos)
      << pre;
  EXPECT_NE(pre.find("App%3A%202.0.0-beta.1%2Bbuild.5%0A"), std::string::npos) << pre;
}

TEST(MailtoField, PercentEncoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b\n", "a%20b%0A"},
      {"+&=?#%/:@", "%2B%26%3D%3F%23%25%2F%3A%40"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\x01\x7F\xFF", 3), "%01%7F%FF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode_mailto_field(in), out) << in;
}

}  // namespace
}  // namespace velmor::desktop::testing
