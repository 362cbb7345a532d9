#include "desktop/notifications.hpp"

#include <algorithm>
#include <climits>
#include <numeric>
#include <thread>

#include "desktop_fixture.hpp"

namespace velmor::desktop::testing {
namespace {

class NotificationsTest : public DesktopTest {
 protected:
  int32_t next_id() { return app_->desktop.next_notification_id.with([](int32_t& n) { return n; }); }
  void set_next_id(int32_t v) {
    app_->desktop.next_notification_id.with([v](int32_t& n) { n = v; });
  }
  std::unordered_map<int32_t, std::string> routes() {
    return app_->desktop.notification_routes.with([](auto& r) { return r; });
  }
  Result<bool> notify(const std::optional<std::string>& path = std::nullopt, std::string body = "B") {
    return desktop_notify(*app_, "T", body, path);
  }
  std::vector<int32_t> shown_ids() {
    std::vector<int32_t> ids;
    for (auto& n : app_->notify.shown()) ids.push_back(n.id);
    return ids;
  }
};

TEST_F(NotificationsTest, SkippedOnlyWhileTheMainWindowHasTheFocusAndIsNotMinimized) {
  struct Case {
    const char* what;
    bool main;
    bool focused, minimized;
    std::vector<std::string> failing;
    bool shown;
  };
  const Case cases[] = {
      {"no main window", false, false, false, {}, true},
      {"focused", true, true, false, {}, false},
      {"focused and minimized", true, true, true, {}, true},
      {"not focused", true, false, false, {}, true},
      {"focus query fails", true, true, false, {"is_focused"}, true},
      {"minimized query fails while focused", true, true, false, {"is_minimized"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app_->windows.clear();
    if (c.main) {
      auto w = app_->add_main();
      w->focused = c.focused;
      w->minimized = c.minimized;
      w->failing = c.failing;
    }
    const int32_t before = next_id();
    const std::size_t shown_before = app_->notify.shown().size();
    Result<bool> r = notify("/play/1");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.shown);
    // A skipped notification takes no id, stores no route and shows nothing.
    EXPECT_EQ(next_id(), c.shown ? before + 1 : before);
    EXPECT_EQ(routes().count(before), c.shown ? 1u : 0u);
    EXPECT_EQ(app_->notify.shown().size(), shown_before + (c.shown ? 1 : 0));
  }
  EXPECT_TRUE(records().empty());
}

TEST_F(NotificationsTest, IdsRunOnFromOneAcrossSkipsAndWrapAtTheTop) {
  auto w = app_->add_main();
  ASSERT_TRUE(notify());
  w->focused = true;
  EXPECT_FALSE(*notify());
  w->focused = false;
  ASSERT_TRUE(notify());
  ASSERT_TRUE(notify());
  EXPECT_EQ(shown_ids(), (std::vector<int32_t>{1, 2, 3}));

  set_next_id(INT32_MAX);
  ASSERT_TRUE(notify());
  EXPECT_EQ(next_id(), 1);
  ASSERT_TRUE(notify());
  EXPECT_EQ(shown_ids(), (std::vector<int32_t>{1, 2, 3, INT32_MAX, 1}));
}

TEST_F(NotificationsTest, TheRouteRule) {
  auto e_acute = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "\xC3\xA9";
    return s;
  };
  struct Case {
    std::string path;
    bool stored;
  };
  const Case cases[] = {
      {"/", true},
      {"/studio/7/files/main.gd", true},
      {"/play/42?tab=code#top", true},
      {"/a/../b", true},
      {"/" + std::string(2046, 'a'), true},  // 2047 bytes
      {"/" + e_acute(1023), true},            // 2047 bytes
      {"", false},
      {"play/42", false},
      {"//evil.example/x", false},
      {"/a\\b", false},
      {"\\play", false},
      {"/" + std::string(2047, 'a'), false},  // 2048 bytes
      {"/" + e_acute(1024), false},           // 2049 bytes in 1025 characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    const int32_t id = next_id();
    Result<bool> r = notify(c.path);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);  // shown either way
    auto rs = routes();
    ASSERT_EQ(rs.count(id), c.stored ? 1u : 0u);
    if (c.stored) EXPECT_EQ(rs.at(id), c.path);
  }
  const int32_t id = next_id();
  ASSERT_TRUE(notify(std::nullopt));
  EXPECT_EQ(routes().count(id), 0u);
  EXPECT_TRUE(records().empty());
}

TEST_F(NotificationsTest, AFullRouteMapLosesItsSmallestId) {
  for (int i = 1; i <= 49; ++i) ASSERT_TRUE(notify("/play/" + std::to_string(i)));
  EXPECT_EQ(routes().size(), 49u);
  ASSERT_TRUE(notify("/play/50"));
  ASSERT_EQ(routes().size(), 50u);
  // Shown without a route: uses an id, pushes nothing out.
  ASSERT_TRUE(notify());
  ASSERT_EQ(routes().size(), 50u);
  ASSERT_TRUE(notify("/play/52"));
  auto rs = routes();
  EXPECT_EQ(rs.size(), 50u);
  EXPECT_EQ(rs.count(1), 0u);
  EXPECT_EQ(rs.at(2), "/play/2");
  EXPECT_EQ(rs.at(52), "/play/52");

  // After a wrap the smallest id is one of the newest.
  app_->desktop.notification_routes.with([](auto& r) { r.clear(); });
  set_next_id(INT32_MAX - 48);
  for (int i = 0; i < 49; ++i) ASSERT_TRUE(notify("/g/old"));
  ASSERT_TRUE(notify("/g/new1"));  // id 1
  ASSERT_TRUE(notify("/g/new2"));  // id 2 pushes out id 1
  rs = routes();
  EXPECT_EQ(rs.size(), 50u);
  EXPECT_EQ(rs.count(1), 0u);
  EXPECT_EQ(rs.at(2), "/g/new2");
  EXPECT_EQ(rs.count(INT32_MAX - 48), 1u);
}

TEST_F(NotificationsTest, ARefusedShowStillUsesTheIdAndKeepsTheRoute) {
  app_->notify.fail_with = "org.freedesktop.Notifications was not provided by any .service files";
  Result<bool> r = notify("/play/1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "org.freedesktop.Notifications was not provided by any .service files");
  EXPECT_EQ(next_id(), 2);
  EXPECT_EQ(routes().at(1), "/play/1");
  EXPECT_TRUE(records().empty());
}

TEST_F(NotificationsTest, TheBodyIsEscapedOnlyForAServiceThatRendersMarkup) {
  const std::string body = "<b>Build</b> done & \"ready\" for 'you'";
  ASSERT_TRUE(desktop_notify(*app_, "<i>Title</i> & co", body, std::nullopt));
  app_->notify.markup = true;
  ASSERT_TRUE(desktop_notify(*app_, "<i>Title</i> & co", body, std::nullopt));
  auto shown = app_->notify.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].body, body);
  EXPECT_EQ(shown[1].body, "&lt;b&gt;Build&lt;/b&gt; done &amp; &quot;ready&quot; for &#39;you&#39;");
  // The summary is plain text in the protocol: never escaped.
  EXPECT_EQ(shown[0].title, "<i>Title</i> & co");
  EXPECT_EQ(shown[1].title, "<i>Title</i> & co");
}

TEST_F(NotificationsTest, ATapFocusesTheMainWindowAndOpensItsPathOnce) {
  auto w = app_->add_main();
  w->minimized = true;
  route_notification_clicks(app_);
  ASSERT_TRUE(app_->notify.has_listener());
  ASSERT_TRUE(notify("/play/42?tab=code#top"));  // id 1
  ASSERT_TRUE(notify());                          // id 2, no route
  ASSERT_TRUE(notify("/studio/7"));               // id 3
  const std::vector<std::string> focus = {"unminimize", "show", "set_focus"};

  struct Step {
    const char* what;
    NotificationAction action;
    bool focuses;
    std::optional<std::string> opened;
  };
  const Step steps[] = {
      {"tap with a route", {"tap", std::nullopt, 1}, true, "/play/42?tab=code#top"},
      {"second tap", {"tap", std::nullopt, 1}, true, std::nullopt},
      {"tap without a route", {"tap", std::nullopt, 2}, true, std::nullopt},
      {"tap without notification data", {"tap", std::nullopt, std::nullopt}, true, std::nullopt},
      {"another action", {"dismiss", std::nullopt, 3}, false, std::nullopt},
      {"an action id that is not exactly tap", {"Tap", std::nullopt, 3}, false, std::nullopt},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    w->clear_calls();
    app_->sink->clear();
    app_->notify.act(s.action);
    EXPECT_EQ(w->calls(), s.focuses ? focus : std::vector<std::string>{});
    if (s.opened)
      expect_one_main_event("desktop://open-path", {{"path", *s.opened}});
    else
      EXPECT_TRUE(app_->sink->events().empty());
  }
  // The route of id 3 outlived the actions that were not taps.
  EXPECT_EQ(routes().count(3), 1u);
  EXPECT_EQ(routes().count(1), 0u);
}

TEST_F(NotificationsTest, ConcurrentNotificationsAndTapsNeitherShareAnIdNorOverfillTheRoutes) {
  // A tap would focus a main window and so skip the rest: there is none here.
  route_notification_clicks(app_);
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(notify("/play/" + std::to_string(t) + "-" + std::to_string(i)));
    });
  threads.emplace_back([&] {
    for (int32_t id = 1; id <= kThreads * kEach; ++id) app_->notify.tap(id);
  });
  for (auto& t : threads) t.join();

  std::vector<int32_t> ids = shown_ids();
  std::sort(ids.begin(), ids.end());
  std::vector<int32_t> expected(kThreads * kEach);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(ids, expected);
  EXPECT_LE(routes().size(), kMaxNotificationRoutes);
  EXPECT_EQ(next_id(), kThreads * kEach + 1);
}

TEST_F(NotificationsTest, ClickRoutingThatCannotRegisterIsOneWarning) {
  app_->notify.listener_fails_with = "the service offers no actions";
  route_notification_clicks(app_);
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].level, log::Level::Warn);
  EXPECT_EQ(r[0].message, "[desktop] notification click routing unavailable: the service offers no actions");
  // Notifications are still shown.
  EXPECT_TRUE(*notify("/play/1"));
}

}  // namespace
}  // namespace velmor::desktop::testing
