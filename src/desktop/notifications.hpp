#pragma once
// Desktop notifications and what a click on one opens. A shown notification always uses
// up an id (1 to INT32_MAX, then 1 again); a path that passes the route rule is kept for
// that id (at most 50, the smallest id pushed out first) until the notification is tapped,
// which brings the main window to the front and sends the path to it once.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app_handle.hpp"
#include "runtime/result.hpp"

namespace velmor::desktop {

inline constexpr std::size_t kMaxNotificationRoutes = 50;
inline constexpr std::string_view kOpenPathEvent = "desktop://open-path";

struct OpenPathPayload {
  std::string path;
};

// {"path":"..."}, compact.
std::string serialize_open_path_payload(const OpenPathPayload& p);

// An in-app path a click may open: starts with one "/" (not "//"), no backslash, under
// 2048 bytes.
bool is_notification_route(std::string_view path);

// The body as a markup-rendering service shows it literally: &, <, >, " and ' escaped.
std::string escape_body_markup(std::string_view body);

// The body of the command desktop_notify: false when skipped because the main window has
// the focus and is not minimized, true once the notifier accepted it, else the notifier's
// error text.
Result<bool> desktop_notify(const AppHandle& app, const std::string& title, const std::string& body,
                            const std::optional<std::string>& path);

// Registers open_path_on_tap with the notifier; a refusal is one warn record. The
// listener holds `app` weakly (the notifier belongs to it): keep the handle alive for as
// long as clicks are to open pages.
void route_notification_clicks(std::shared_ptr<AppHandle> app);

// The click handler.
void open_path_on_tap(const AppHandle& app, const NotificationAction& action);

}  // namespace velmor::desktop
