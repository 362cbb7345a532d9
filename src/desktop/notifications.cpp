/*
 * Shows desktop notifications and routes clicks on them back to the main window. desktop_notify
 * skips when the main window already has attention, takes the next id from the shared
 * DesktopState, keeps an allowed route for that id and hands the body, escaped when needed, to the
 * notifier. route_notification_clicks installs a listener that, on a tap, removes the clicked id's
 * route and sends it to the main window as an open-path event. Ids and routes sit behind their own
 * locks, so showing and clicking may run on different threads.
 */
#include "desktop/notifications.hpp"

#include <climits>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/main_window.hpp"
#include "log/log.hpp"

namespace velmor::desktop {

namespace {

// A path of 2047 bytes passes the route test; one of 2048 does not.
constexpr std::size_t kMaxRouteBytes = 2047;

// Skipped only when the main window exists, says it has the focus and does not say it is
// minimized; a failed focus query counts as no, a failed minimized query as not minimized.
bool main_window_has_attention(const AppHandle& app) {
  std::shared_ptr<Window> w = app.window(kMainWindow);
  if (!w) return false;
  Result<bool> focused = w->is_focused();
  if (!focused || !*focused) return false;
  Result<bool> minimized = w->is_minimized();
  return !(minimized && *minimized);
}

int32_t take_notification_id(DesktopState& state) {
  return state.next_notification_id.with([](int32_t& next) {
    const int32_t id = next;
    // Wraps from INT32_MAX to 1, so ids stay positive and 0 is never issued.
    next = id == INT32_MAX ? 1 : id + 1;
    return id;
  });
}

void store_route(DesktopState& state, int32_t id, const std::string& path) {
  state.notification_routes.with([&](std::unordered_map<int32_t, std::string>& routes) {
    // At the limit the entry with the smallest id is erased before inserting, found by a linear
    // scan, so the map never exceeds 50 entries.
    if (routes.size() >= kMaxNotificationRoutes) {
      auto smallest = routes.begin();
      for (auto it = routes.begin(); it != routes.end(); ++it)
        if (it->first < smallest->first) smallest = it;
      routes.erase(smallest);
    }
    routes.insert_or_assign(id, path);
  });
}

}  // namespace

std::string serialize_open_path_payload(const OpenPathPayload& p) {
  nlohmann::json j = nlohmann::json::object();
  j["path"] = p.path;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_notification_route(std::string_view path) {
  return !path.empty() && path.front() == '/' && !path.starts_with("//") &&
         path.find('\\') == std::string_view::npos && path.size() <= kMaxRouteBytes;
}

std::string escape_body_markup(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Result<bool> desktop_notify(const AppHandle& app, const std::string& title, const std::string& body,
                            const std::optional<std::string>& path) {
  if (main_window_has_attention(app)) return false;
  DesktopState& state = desktop_state(app);

  const int32_t id = take_notification_id(state);
  // The id is used up even when no route is kept or the notifier refuses, so ids do not repeat
  // before the wrap.
  if (path && is_notification_route(*path)) store_route(state, id, *path);

  Notifier& notifier = app.notifier();
  // The body comes from the page: a service that renders markup must show it literally.
  Notification n{id, title, notifier.renders_body_markup() ? escape_body_markup(body) : body};
  Status shown = notifier.show(n);
  if (!shown) return std::move(shown).take_error();
  return true;
}

void route_notification_clicks(std::shared_ptr<AppHandle> app) {
  // A weak handle: the notifier belongs to the application, which must not own itself.
  std::weak_ptr<AppHandle> weak = app;
  // The listener runs on the notifier's own thread; it only touches state through the locked
  // fields.
  Status registered = app->notifier().set_action_listener([weak](const NotificationAction& action) {
    if (std::shared_ptr<AppHandle> a = weak.lock()) open_path_on_tap(*a, action);
  });
  if (!registered)
    log::warn("velmor::desktop", "[desktop] notification click routing unavailable: " + registered.error());
}

void open_path_on_tap(const AppHandle& app, const NotificationAction& action) {
  // Only a click on the notification itself opens anything; replies and other actions are ignored.
  if (action.action_id != "tap") return;
  std::optional<std::string> path;
  if (action.notification_id) {
    path = desktop_state(app).notification_routes.with(
        [id = *action.notification_id](std::unordered_map<int32_t, std::string>& routes) -> std::optional<std::string> {
          // extract removes the entry, so a route is delivered at most once; a second tap still
          // focuses the window but sends no path.
          auto node = routes.extract(id);
          if (node.empty()) return std::nullopt;
          return std::move(node.mapped());
        });
  }
  // The window comes to the front even when no route was stored for this id.
  focus_main_window(app);
  if (path) app.events().emit_to(kMainWindow, kOpenPathEvent, serialize_open_path_payload({*path}));
}

}  // namespace velmor::desktop
