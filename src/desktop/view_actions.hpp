#pragma once
// The view actions on the main window: reload, the zoom ladder and fullscreen. The zoom
// factor is the program's own record (DesktopState::zoom), always one of ZOOM_LEVELS, and
// moves before the web view is asked, so a failed request does not lose the step.
#include <array>
#include <optional>
#include <string_view>

#include "desktop/app_handle.hpp"
#include "runtime/result.hpp"

namespace velmor::desktop {

enum class ViewAction { Reload, ZoomIn, ZoomOut, ZoomReset, ToggleFullscreen };

// The action named exactly (case and all) by `text`; none for any other text.
std::optional<ViewAction> parse_view_action(std::string_view text);

inline constexpr std::array<double, 9> ZOOM_LEVELS = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5};

// The next factor up or down the ladder from `z`.
double zoom_step_up(double z);
double zoom_step_down(double z);

// "main window not found" first, whatever the text; then "unknown view action '{}'" or
// the window's own error text.
Status run_view_action(const AppHandle& app, std::string_view action);

// Stores `factor`, then sets it on the window's web view.
Status apply_zoom(DesktopState& state, Window& window, double factor);

// The display text of a failed window request.
std::string window_error_text(const Err& e);

}  // namespace velmor::desktop
