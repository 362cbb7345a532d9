#include "desktop/main_window.hpp"

#include "desktop_fixture.hpp"

namespace velmor::desktop::testing {
namespace {

using MainWindowTest = DesktopTest;

TEST_F(MainWindowTest, OneFreshStateForEveryLookup) {
  DesktopState& a = desktop_state(*app_);
  DesktopState& b = desktop_state(*app_);
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(b.zoom.with([](double& z) { return z; }), 1.0);
  EXPECT_TRUE(b.notification_routes.with([](auto& r) { return r.empty(); }));
  EXPECT_EQ(b.next_notification_id.with([](int32_t& n) { return n; }), 1);
  a.zoom.with([](double& z) { z = 1.25; });
  EXPECT_EQ(b.zoom.with([](double& z) { return z; }), 1.25);
}

TEST_F(MainWindowTest, FocusAsksAllThreeRequestsInOrderWhateverEachGives) {
  struct Case {
    const char* what;
    std::vector<std::string> failing;
  };
  const Case cases[] = {
      {"all succeed", {}},
      {"unminimize fails", {"unminimize"}},
      {"every request fails", {"unminimize", "show", "set_focus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = app_->add_main();
    w->minimized = true;
    w->visible = false;
    w->failing = c.failing;
    focus_main_window(*app_);
    EXPECT_EQ(w->calls(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
    if (c.failing.empty()) {
      EXPECT_FALSE(w->minimized);
      EXPECT_TRUE(w->visible);
      EXPECT_TRUE(w->focused);
    }
  }
  EXPECT_TRUE(records().empty());
}

TEST_F(MainWindowTest, FocusWithoutAMainWindowDoesNothing) {
  auto other = std::make_shared<FakeWindow>();
  app_->windows["settings"] = other;
  focus_main_window(*app_);
  EXPECT_TRUE(other->calls().empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(MainWindowTest, AFailedOpenIsOneWarningWithTheTargetAndReason) {
  open_externally(*app_, "/home/someone/Velmor Games/g1");
  EXPECT_EQ(app_->open.opened(), (std::vector<std::string>{"/home/someone/Velmor Games/g1"}));
  EXPECT_TRUE(records().empty());

  app_->open.fail_with = "No application is registered as handling this file (os error 95)";
  open_externally(*app_, "tel:+15550100");
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].level, log::Level::Warn);
  EXPECT_EQ(r[0].message,
            "[desktop] could not open tel:+15550100 externally: No application is registered as handling this "
            "file (os error 95)");
}

TEST_F(MainWindowTest, TheWarningOfAFailedOpenCarriesNoCredentials) {
  app_->open.fail_with = "Operation not supported (os error 95)";
  open_externally(*app_, "https://ann:hunter2@example.com/p?token=s3cret&x=1#frag");
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].message,
            "[desktop] could not open https://example.com/p?token=…&x=…#… externally: Operation not supported (os "
            "error 95)");
  // The opener itself gets the whole URL: only the record is redacted.
  EXPECT_EQ(app_->open.opened().back(), "https://ann:hunter2@example.com/p?token=s3cret&x=1#frag");
}

}  // namespace
}  // namespace velmor::desktop::testing
