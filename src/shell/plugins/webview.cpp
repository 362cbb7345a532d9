// The webview group for the one web view "main": where it sits in its window and how large
// it is, in physical pixels, and the inspector, which only a debug build has.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/plugins/plugin_commands.hpp"
#include "shell/plugins/window_json.hpp"
#include "shell/webview/main_window.hpp"

namespace velmor::shell::plugins {

bool webview_commands(const PluginCall& call) {
  const std::string_view c = call.command;
  if (c == "get_all_webviews") {
    nlohmann::json views = nlohmann::json::array();
    for (const auto& w : all_windows()) views.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
    return call.ok(views), true;
  }
  if (c != "webview_position" && c != "webview_size" && c != "internal_toggle_devtools") return false;
  // Release builds have no inspector at all, not even in the page's context menu.
  if (c == "internal_toggle_devtools" && !kDevtoolsAvailable) return call.not_available(), true;

  auto window = call.labelled_window("webview not found");
  if (!window) return true;
  GtkWidget* view = GTK_WIDGET(window->web_view());
  const int scale = gtk_widget_get_scale_factor(view);

  if (c == "webview_position") {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(view, window->gtk_window(), 0, 0, &x, &y);
    call.ok(position_json(x * scale, y * scale));
  } else if (c == "webview_size") {
    GtkAllocation a{};
    gtk_widget_get_allocation(view, &a);
    call.ok(size_json(a.width * scale, a.height * scale));
  } else {
    WebKitSettings* settings = webkit_web_view_get_settings(window->web_view());
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(window->web_view());
    if (webkit_web_inspector_get_web_view(inspector))
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
    call.ok(nullptr);
  }
  return true;
}

}  // namespace velmor::shell::plugins
