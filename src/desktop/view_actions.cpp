/*
 * Runs a named view action on the main window: the name is parsed, zoom steps move along
 * ZOOM_LEVELS from the stored factor, and each case ends in one window call whose Status is handed
 * back.
 */
#include "desktop/view_actions.hpp"

#include <string>

#include "desktop/main_window.hpp"

namespace velmor::desktop {

namespace {
// Keeps a factor that is a hair off a level from stepping onto that same level.
constexpr double kStepMargin = 0.001;
}  // namespace

std::optional<ViewAction> parse_view_action(std::string_view text) {
  if (text == "reload") return ViewAction::Reload;
  if (text == "zoom_in") return ViewAction::ZoomIn;
  if (text == "zoom_out") return ViewAction::ZoomOut;
  if (text == "zoom_reset") return ViewAction::ZoomReset;
  if (text == "toggle_fullscreen") return ViewAction::ToggleFullscreen;
  return std::nullopt;
}

// Scans up for the first level more than the margin above z; with none it returns the top. From
// 1.0 this gives 1.1, from 1.25 the loop stops at index 7 and 1.5 comes back, and from 1.5 it
// stays at 1.5.
double zoom_step_up(double z) {
  for (std::size_t i = 0; i + 1 < ZOOM_LEVELS.size(); ++i)
    if (ZOOM_LEVELS[i] > z + kStepMargin) return ZOOM_LEVELS[i];
  return ZOOM_LEVELS.back();
}

// Scans down from the top instead: from 1.0 it gives 0.9, and from 0.5 it stays at 0.5.
double zoom_step_down(double z) {
  for (std::size_t i = ZOOM_LEVELS.size() - 1; i > 0; --i)
    if (ZOOM_LEVELS[i] < z - kStepMargin) return ZOOM_LEVELS[i];
  return ZOOM_LEVELS.front();
}

std::string window_error_text(const Err& e) { return e.text; }

Status apply_zoom(DesktopState& state, Window& window, double factor) {
  state.zoom.with([&](double& z) { z = factor; });
  // The stored factor keeps the new level even when the view refuses it.
  return window.set_zoom(factor);
}

Status run_view_action(const AppHandle& app, std::string_view action) {
  std::shared_ptr<Window> w = app.window(kMainWindow);
  if (!w) return err("main window not found");
  DesktopState& state = desktop_state(app);

  const std::optional<ViewAction> va = parse_view_action(action);
  if (!va) return err("unknown view action '" + std::string(action) + "'");
  switch (*va) {
    case ViewAction::Reload:
      return w->reload();
    case ViewAction::ZoomIn: {
      // The step starts from the stored factor, not from anything read back from the view.
      const double next = state.zoom.with([](double& z) { return zoom_step_up(z); });
      return apply_zoom(state, *w, next);
    }
    case ViewAction::ZoomOut: {
      const double next = state.zoom.with([](double& z) { return zoom_step_down(z); });
      return apply_zoom(state, *w, next);
    }
    case ViewAction::ZoomReset:
      return apply_zoom(state, *w, 1.0);
    case ViewAction::ToggleFullscreen: {
      Result<bool> on = w->is_fullscreen();
      // A failed query is passed on as it is; a failed set is rebuilt from its error text.
      if (!on) return std::move(on).take_error();
      Status set = w->set_fullscreen(!*on);
      if (!set) return err(window_error_text(std::move(set).take_error()));
      return {};
    }
  }
  return {};
}

}  // namespace velmor::desktop
