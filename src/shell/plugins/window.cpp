// The window group for the window "main": queries of its size, place, monitors and state,
// in physical pixels (logical ones times the scale factor), plus the two changes the page
// is granted, maximize toggling and fullscreen.
#include <gtk/gtk.h>

#include <algorithm>

#include "shell/plugins/plugin_commands.hpp"
#include "shell/plugins/window_json.hpp"
#include "shell/webview/main_window.hpp"

namespace velmor::shell::plugins {

namespace {

using nlohmann::json;

// Gives JSON null for a missing monitor. Otherwise it scales the full geometry and the work area
// (which leaves out panels) by the monitor's factor. For example, a 1920x1080 monitor at scale 2
// reports 3840x2160.
json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model ? json(model) : json(nullptr)},
          {"position", position_json(geometry.x * scale, geometry.y * scale)},
          {"size", size_json(geometry.width * scale, geometry.height * scale)},
          {"workArea",
           {{"position", position_json(work.x * scale, work.y * scale)},
            {"size", size_json(work.width * scale, work.height * scale)}}},
          {"scaleFactor", scale}};
}

// Gives "light" when no default settings exist. Otherwise the result is dark when the prefer-dark
// flag is set or the theme name ends in "-dark", such as "Foo-dark".
std::string theme_name() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return "light";
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  const bool dark = prefer_dark || (name && g_str_has_suffix(name, "-dark"));
  // g_object_get hands back a newly allocated copy of the theme name, which is freed here after
  // the suffix test.
  g_free(name);
  return dark ? "dark" : "light";
}

}  // namespace

// Returns false only for commands outside this group, so they can be handled elsewhere. Otherwise
// it returns true, whether the call was answered, refused, or stopped on a bad argument.
bool window_commands(const PluginCall& call) {
  const std::string_view c = call.command;
  // Mobile-only queries.
  if (c == "activity_name" || c == "scene_identifier") return call.not_available(), true;
  if (c == "get_all_windows") {
    json labels = json::array();
    // The labels are listed in the order all_windows() yields them.
    for (const auto& w : all_windows()) labels.push_back(w->label());
    return call.ok(labels), true;
  }
  if (c == "primary_monitor" || c == "available_monitors" || c == "monitor_from_point" || c == "cursor_position") {
    GdkDisplay* display = gdk_display_get_default();
    // The four display-wide queries need the default display and are refused when there is none.
    if (!display) return call.refuse("no display"), true;
    if (c == "primary_monitor") {
      GdkMonitor* primary = gdk_display_get_primary_monitor(display);
      // When there is no primary, the first monitor stands in for it. With no monitors at all,
      // monitor_json(nullptr) answers null.
      if (!primary && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
      return call.ok(monitor_json(primary)), true;
    }
    if (c == "available_monitors") {
      json all = json::array();
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
      return call.ok(all), true;
    }
    if (c == "monitor_from_point") {
      auto x = call.number("x");
      // A missing or unusable coordinate ends handling here, but the command still counts as
      // handled.
      if (!x) return true;
      auto y = call.number("y");
      if (!y) return true;
      // Physical pixels in, so the point is found on the monitor whose scaled area holds it.
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        const int s = gdk_monitor_get_scale_factor(m);
        GdkRectangle g{};
        gdk_monitor_get_geometry(m, &g);
        // The bounds are half-open, so edges shared by monitors belong to only one of them. For
        // example, at scale 1 a monitor at x 0 with width 1920 takes x 0 to 1919, and x 1920 falls
        // to the next one. The first match wins, and no match answers null.
        if (*x >= g.x * s && *x < (g.x + g.width) * s && *y >= g.y * s && *y < (g.y + g.height) * s)
          return call.ok(monitor_json(m)), true;
      }
      return call.ok(nullptr), true;
    }
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    GdkScreen* screen = nullptr;
    // Without a pointer device the position stays (0, 0).
    if (pointer) gdk_device_get_position(pointer, &screen, &x, &y);
    GdkMonitor* under = gdk_display_get_monitor_at_point(display, x, y);
    // The cursor is scaled by the monitor under it, or by 1 when none is found. For example, (100,
    // 50) on a scale-2 monitor answers (200, 100).
    const int s = under ? gdk_monitor_get_scale_factor(under) : 1;
    return call.ok(position_json(x * s, y * s)), true;
  }

  static constexpr std::string_view kWindowCommands[] = {
      "scale_factor",  "inner_position", "outer_position",   "inner_size",      "outer_size",
      "is_fullscreen", "is_minimized",   "is_maximized",     "is_focused",      "is_decorated",
      "is_resizable",  "is_maximizable", "is_minimizable",   "is_closable",     "is_visible",
      "is_enabled",    "title",          "current_monitor",  "theme",           "is_always_on_top",
      "set_fullscreen", "internal_toggle_maximize"};
  // Membership is tested before the window lookup, so a command from another group never meets the
  // "window not found" path.
  if (std::find(std::begin(kWindowCommands), std::end(kWindowCommands), c) == std::end(kWindowCommands)) return false;

  auto window = call.labelled_window("window not found");
  // An empty result from labelled_window ends handling here.
  if (!window) return true;
  GtkWidget* widget = window->gtk_window();
  GtkWindow* gtk = GTK_WINDOW(widget);
  // This is null until the widget is realized, so every query below that needs it checks it first.
  GdkWindow* gdk = gtk_widget_get_window(widget);
  // One widget-wide factor converts every position and size below from logical to physical pixels.
  const int scale = gtk_widget_get_scale_factor(widget);

  if (c == "scale_factor") {
    call.ok(scale);
  } else if (c == "inner_position" || c == "outer_position" || c == "inner_size" || c == "outer_size") {
    if (!gdk) return call.refuse("the window is not shown"), true;
    GdkRectangle frame{};
    // The frame extents include the decorations, so they give the outer position and size.
    // gdk_window_get_origin gives the top-left of the client area. For example, an origin of (10,
    // 40) at scale 2 answers inner_position (20, 80).
    gdk_window_get_frame_extents(gdk, &frame);
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    if (c == "inner_position")
      call.ok(position_json(x * scale, y * scale));
    else if (c == "outer_position")
      call.ok(position_json(frame.x * scale, frame.y * scale));
    else if (c == "inner_size")
      call.ok(size_json(gdk_window_get_width(gdk) * scale, gdk_window_get_height(gdk) * scale));
    else
      call.ok(size_json(frame.width * scale, frame.height * scale));
  } else if (c == "is_fullscreen") {
    call.ok(window->is_fullscreen());
  } else if (c == "is_minimized") {
    call.ok(window->is_minimized());
  } else if (c == "is_maximized") {
    call.ok(gtk_window_is_maximized(gtk) != FALSE);
  } else if (c == "is_focused") {
    call.ok(window->is_focused());
  } else if (c == "is_decorated") {
    call.ok(gtk_window_get_decorated(gtk) != FALSE);
  } else if (c == "is_resizable" || c == "is_maximizable") {
    // GTK has no maximize switch of its own: a window that cannot be resized cannot be maximized.
    call.ok(gtk_window_get_resizable(gtk) != FALSE);
  } else if (c == "is_minimizable") {
    // Every window answers true here; no GTK state is read.
    call.ok(true);
  } else if (c == "is_closable") {
    call.ok(gtk_window_get_deletable(gtk) != FALSE);
  } else if (c == "is_visible") {
    call.ok(gtk_widget_get_visible(widget) != FALSE);
  } else if (c == "is_enabled") {
    call.ok(gtk_widget_get_sensitive(widget) != FALSE);
  } else if (c == "is_always_on_top") {
    // A window with no GDK window yet is reported as not above others.
    call.ok(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ABOVE) != 0);
  } else if (c == "title") {
    const char* title = gtk_window_get_title(gtk);
    // A window with no title answers "" rather than null.
    call.ok(title ? title : "");
  } else if (c == "current_monitor") {
    GdkDisplay* display = gtk_widget_get_display(widget);
    // An unshown window or a missing display answers null.
    call.ok(gdk && display ? monitor_json(gdk_display_get_monitor_at_window(display, gdk)) : json(nullptr));
  } else if (c == "theme") {
    call.ok(theme_name());
  } else if (c == "set_fullscreen") {
    auto on = call.flag("value");
    // A missing or unusable "value" ends handling without changing the window.
    if (!on) return true;
    window->set_fullscreen(*on);
    call.ok(nullptr);
  } else {  // internal_toggle_maximize
    // This follows the is_maximizable rule: a window that cannot be resized is left as it is. The
    // call still answers null either way.
    if (gtk_window_get_resizable(gtk)) {
      if (gtk_window_is_maximized(gtk))
        gtk_window_unmaximize(gtk);
      else
        gtk_window_maximize(gtk);
    }
    call.ok(nullptr);
  }
  return true;
}

}  // namespace velmor::shell::plugins
