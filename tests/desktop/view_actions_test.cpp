#include "desktop/view_actions.hpp"

#include "desktop_fixture.hpp"

namespace velmor::desktop::testing {
namespace {

class ViewActionsTest : public DesktopTest {
 protected:
  double stored() { return app_->desktop.zoom.with([](double& z) { return z; }); }
  void store(double v) {
    app_->desktop.zoom.with([v](double& z) { z = v; });
  }
};

TEST_F(ViewActionsTest, TheZoomLadder) {
  struct Case {
    double from, in, out;
  };
  const Case ladder[] = {
      {0.5, 0.67, 0.5},  {0.67, 0.75, 0.5}, {0.75, 0.8, 0.67}, {0.8, 0.9, 0.75},  {0.9, 1.0, 0.8},
      {1.0, 1.1, 0.9},   {1.1, 1.25, 1.0},  {1.25, 1.5, 1.1},  {1.5, 1.5, 1.25},
  };
  auto w = app_->add_main();
  for (const auto& c : ladder) {
    SCOPED_TRACE(c.from);
    const std::pair<const char*, double> steps[] = {{"zoom_in", c.in}, {"zoom_out", c.out}, {"zoom_reset", 1.0}};
    for (auto [action, expected] : steps) {
      SCOPED_TRACE(action);
      store(c.from);
      w->zoom = -1;
      ASSERT_TRUE(run_view_action(*app_, action));
      EXPECT_EQ(stored(), expected);
      // Sent to the view even at the ends of the ladder, where the factor stays.
      EXPECT_EQ(w->zoom, expected);
    }
  }
}

TEST_F(ViewActionsTest, AFailedZoomRequestStillMovesTheStoredFactor) {
  auto w = app_->add_main();
  w->failing = {"set_zoom"};
  Status s = run_view_action(*app_, "zoom_in");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "set_zoom failed");
  EXPECT_EQ(stored(), 1.1);
  w->failing.clear();
  ASSERT_TRUE(run_view_action(*app_, "zoom_in"));
  EXPECT_EQ(stored(), 1.25);
  EXPECT_EQ(w->zoom, 1.25);
}

TEST_F(ViewActionsTest, RefusedTexts) {
  struct Case {
    bool main;
    const char* action;
    const char* error;
  };
  const Case cases[] = {
      {false, "zoom_in", "main window not found"},
      {false, "nonsense", "main window not found"},
      {false, "", "main window not found"},
      {true, "Zoom_in", "unknown view action 'Zoom_in'"},
      {true, "", "unknown view action ''"},
      {true, " ", "unknown view action ' '"},
      {true, "zoom-in", "unknown view action 'zoom-in'"},
      {true, "reload ", "unknown view action 'reload '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    app_->windows.clear();
    std::shared_ptr<FakeWindow> w = c.main ? app_->add_main() : nullptr;
    store(0.9);
    Status s = run_view_action(*app_, c.action);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(stored(), 0.9);
    if (w) EXPECT_TRUE(w->calls().empty());
  }
}

TEST_F(ViewActionsTest, ReloadAndFullscreen) {
  auto w = app_->add_main();
  ASSERT_TRUE(run_view_action(*app_, "reload"));
  EXPECT_EQ(w->calls(), std::vector<std::string>{"reload"});

  w->clear_calls();
  ASSERT_TRUE(run_view_action(*app_, "toggle_fullscreen"));
  EXPECT_TRUE(w->fullscreen);
  ASSERT_TRUE(run_view_action(*app_, "toggle_fullscreen"));
  EXPECT_FALSE(w->fullscreen);
  EXPECT_EQ(w->calls(), (std::vector<std::string>{"is_fullscreen", "set_fullscreen(true)", "is_fullscreen",
                                                   "set_fullscreen(false)"}));

  struct Failure {
    const char* failing;
    const char* action;
    std::vector<std::string> calls;
  };
  const Failure failures[] = {
      {"reload", "reload", {"reload"}},
      // A failed query makes no request.
      {"is_fullscreen", "toggle_fullscreen", {"is_fullscreen"}},
      {"set_fullscreen(true)", "toggle_fullscreen", {"is_fullscreen", "set_fullscreen(true)"}},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.failing);
    w->clear_calls();
    w->failing = {f.failing};
    Status s = run_view_action(*app_, f.action);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), std::string(f.failing) + " failed");
    EXPECT_EQ(w->calls(), f.calls);
    EXPECT_FALSE(w->fullscreen);
  }
}

}  // namespace
}  // namespace velmor::desktop::testing
