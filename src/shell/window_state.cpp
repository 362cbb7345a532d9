// The window-state plug-in: each shell window gets its saved size, place, maximized state
// and decorations before it is first shown, and its state is saved when it closes and when
// the loop ends. The size and place kept are the last seen while neither maximized nor
// fullscreen, so a window closed that way comes back normal.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "log/log.hpp"
#include "platform/window_state.hpp"
#include "runtime/timing.hpp"
#include "shell/components.hpp"
#include "shell/labelled_window.hpp"
#include "shell/size_limits.hpp"

namespace velmor::shell {

namespace {

class WindowStateComponent final : public Component {
 public:
  WindowStateComponent(std::uint32_t flags, std::string file_name) : flags_(flags), file_name_(std::move(file_name)) {}
  ~WindowStateComponent() override {
    if (hook_) g_signal_remove_emission_hook(g_signal_lookup("show", GTK_TYPE_WIDGET), hook_);
    for (auto& [label, r] : restoring_)
      if (r.timer) g_source_remove(r.timer);
  }
  std::string_view name() const override { return "window-state"; }

  Status setup(Application& app) override {
    file_ = platform::window_state_file(app.context().config.identifier, file_name_);
    states_ = platform::read_window_states(file_, flags_);
    hook_ = g_signal_add_emission_hook(g_signal_lookup("show", GTK_TYPE_WIDGET), 0, &on_show, this, nullptr);
    return {};
  }
  void on_exit(Application&) override { save(); }

 private:
  // Runs before the window's own show, so it maps where it was.
  static gboolean on_show(GSignalInvocationHint*, guint, const GValue* params, gpointer self_ptr) {
    auto* self = static_cast<WindowStateComponent*>(self_ptr);
    GtkWidget* w = GTK_WIDGET(g_value_get_object(&params[0]));
    const std::string label = window_label(w);
    if (label.empty() || self->tracked_.count(label)) return TRUE;
    self->tracked_[label] = w;
    GtkWindow* win = GTK_WINDOW(w);
    if (auto it = self->states_.find(label); it != self->states_.end()) {
      platform::WindowGeometry& g = it->second;
      // A monitor unplugged or a smaller resolution since: never open where nobody sees it.
      platform::Placement place{g.width, g.height, std::pair{g.x, g.y}, {}};
      if (self->flags_ & kStatePosition) place = placement(gtk_widget_get_display(w), g);
      if ((self->flags_ & kStateDecorations)) gtk_window_set_decorated(win, g.decorated);
      Restoring r{place.area, 0, 0, (self->flags_ & kStatePosition) ? place.position : std::nullopt,
                  (self->flags_ & kStateMaximized) && g.maximized};
      if ((self->flags_ & kStateSize) && place.width > 0) {
        // A file from another version, or edited by hand, may ask for less than the window's
        // smallest size, which it never reaches: the size to wait for is the one it can take.
        std::tie(r.width, r.height) = within_size_limits(win, place.width, place.height);
        gtk_window_resize(win, r.width, r.height);
      }
      if (r.position) gtk_window_move(win, r.position->first, r.position->second);
      // Kept until the window shows otherwise, also when the restore ends before it does.
      if (r.width > 0) g.width = r.width, g.height = r.height;
      if (r.position) g.x = r.position->first, g.y = r.position->second;
      self->restoring_[label] = r;
      g_signal_connect(w, "map-event", G_CALLBACK(&on_map), self);
    } else {
      self->states_[label] = current(win, false);
    }
    g_signal_connect(w, "configure-event", G_CALLBACK(&on_configure), self);
    g_signal_connect(w, "window-state-event", G_CALLBACK(&on_state), self);
    g_signal_connect(w, "delete-event", G_CALLBACK(&on_delete), self);
    g_signal_connect(w, "destroy", G_CALLBACK(&on_destroy), self);
    return TRUE;
  }

  static platform::Placement placement(GdkDisplay* display, const platform::WindowGeometry& g) {
    std::vector<platform::ScreenArea> areas;
    platform::ScreenArea primary;
    auto area_of = [](GdkMonitor* m) {
      GdkRectangle r;
      gdk_monitor_get_workarea(m, &r);
      return platform::ScreenArea{r.x, r.y, r.width, r.height};
    };
    for (int i = 0, n = display ? gdk_display_get_n_monitors(display) : 0; i < n; ++i)
      if (GdkMonitor* m = gdk_display_get_monitor(display, i)) areas.push_back(area_of(m));
    if (GdkMonitor* m = display ? gdk_display_get_primary_monitor(display) : nullptr)
      primary = area_of(m);
    else if (!areas.empty())
      primary = areas.front();
    return platform::place_window(g, areas, primary);
  }

  static platform::WindowGeometry current(GtkWindow* win, bool maximized) {
    platform::WindowGeometry g;
    gtk_window_get_size(win, &g.width, &g.height);
    gtk_window_get_position(win, &g.x, &g.y);
    g.maximized = maximized;
    g.decorated = gtk_window_get_decorated(win);
    return g;
  }

  // A restored window first shows at its default size, and only its frame tells what the
  // decorations take. Until it has the saved size, what it shows is not recorded; then its
  // frame is fitted to the area, and only then is it maximized, so that the window manager
  // knows the normal size and place to return to. A window manager that adjusts the size or
  // place is not waited for long: the restore ends after a number of configures or a time
  // bound, and at once when the window is maximized or un-maximized.
  struct Restoring {
    platform::ScreenArea area;
    int width = 0, height = 0;  // asked for; 0: the size is not restored
    std::optional<std::pair<int, int>> position;  // the frame's, asked for
    bool maximize = false;
    // Maximize asked for: the window manager may move and resize the window before it says
    // the window is maximized, and that is no normal size or place to keep.
    bool maximizing = false;
    int configures_left = 16;
    // The bound on the step under way: the wait for the size and place asked for, from the
    // window's first map, then the wait for the maximize.
    guint timer = 0;
  };
  static constexpr std::chrono::milliseconds kRestoreBound{1000};

  struct Due {
    WindowStateComponent* self;
    std::string label;
  };
  void arm(const std::string& label, Restoring& r) {
    if (r.timer) g_source_remove(r.timer);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::scaled(kRestoreBound)).count();
    r.timer = g_timeout_add_full(G_PRIORITY_DEFAULT, guint(std::max<long long>(ms, 1)), &on_due,
                                 new Due{this, label}, [](gpointer d) { delete static_cast<Due*>(d); });
  }
  void end_restore(const std::string& label) {
    auto it = restoring_.find(label);
    if (it == restoring_.end()) return;
    if (it->second.timer) g_source_remove(it->second.timer);
    restoring_.erase(it);
  }

  static gboolean on_map(GtkWidget* w, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<WindowStateComponent*>(self_ptr);
    const std::string label = window_label(w);
    if (auto it = self->restoring_.find(label); it != self->restoring_.end() && !it->second.timer)
      self->arm(label, it->second);
    return FALSE;
  }

  // The window manager did not give what was asked in time: the window is taken as it
  // stands, maximized first when that is still due.
  static gboolean on_due(gpointer due_ptr) {
    const Due& due = *static_cast<Due*>(due_ptr);
    WindowStateComponent* self = due.self;
    auto it = self->restoring_.find(due.label);
    auto w = self->tracked_.find(due.label);
    if (it == self->restoring_.end() || w == self->tracked_.end()) return G_SOURCE_REMOVE;
    Restoring& r = it->second;
    r.timer = 0;
    if (r.maximize && !r.maximizing) {
      self->maximize(GTK_WINDOW(w->second), due.label, r);
      return G_SOURCE_REMOVE;
    }
    self->restoring_.erase(it);
    GdkWindow* gdk = gtk_widget_get_window(w->second);
    const auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    if (!(state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED)))
      self->states_[due.label] = current(GTK_WINDOW(w->second), false);
    return G_SOURCE_REMOVE;
  }

  void maximize(GtkWindow* win, const std::string& label, Restoring& r) {
    // The window manager does not always keep the place given before mapping as the one
    // to return to: keep the normal size and place asked for, for the un-maximize.
    platform::WindowGeometry normal = current(win, false);
    if (r.width > 0) normal.width = r.width, normal.height = r.height;
    if (r.position) normal.x = r.position->first, normal.y = r.position->second;
    states_[label] = normal;
    r.maximizing = true;
    r.configures_left = 16;
    arm(label, r);
    gtk_window_maximize(win);
  }

  static gboolean on_configure(GtkWidget* w, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<WindowStateComponent*>(self_ptr);
    GdkWindow* gdk = gtk_widget_get_window(w);
    const auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    const std::string label = window_label(w);
    if (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED)) return FALSE;
    if (auto it = self->restoring_.find(label); it != self->restoring_.end() && gdk) {
      Restoring& r = it->second;
      if (r.maximizing) {
        if (--r.configures_left <= 0) self->end_restore(label);
        return FALSE;
      }
      if (!restored(GTK_WINDOW(w), gdk, r) && --r.configures_left > 0) return FALSE;
      if (r.maximize) {
        self->maximize(GTK_WINDOW(w), label, r);
        return FALSE;
      }
      self->end_restore(label);
    }
    self->states_[label] = current(GTK_WINDOW(w), false);
    return FALSE;
  }

  // True once the window has the size and place asked for and its frame, when it has one,
  // fits.
  static bool restored(GtkWindow* win, GdkWindow* gdk, Restoring& r) {
    const int width = gdk_window_get_width(gdk), height = gdk_window_get_height(gdk);
    if (r.width > 0 && (width != r.width || height != r.height)) return false;
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    if (gtk_window_get_decorated(win) && frame.width <= width && frame.height <= height) return false;
    // Window managers differ on whether a place is the frame's corner or the client's.
    if (r.position && (std::abs(frame.x - r.position->first) > frame.width - width ||
                       std::abs(frame.y - r.position->second) > frame.height - height))
      return false;
    const platform::FrameFit f = platform::fit_frame({frame.x, frame.y, frame.width, frame.height}, width, height, r.area);
    // An area smaller than the window's smallest size: it overhangs, at the smallest.
    const auto [fit_width, fit_height] = within_size_limits(win, f.width, f.height);
    if (fit_width == width && fit_height == height) return true;
    r.width = fit_width;
    r.height = fit_height;
    r.position = std::pair{f.frame_x, f.frame_y};
    gtk_window_resize(win, fit_width, fit_height);
    gtk_window_move(win, f.frame_x, f.frame_y);
    return false;
  }

  static gboolean on_state(GtkWidget* w, GdkEventWindowState* e, gpointer self_ptr) {
    auto* self = static_cast<WindowStateComponent*>(self_ptr);
    const std::string label = window_label(w);
    auto& kept = self->states_[label];
    const bool full = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    // Maximized as asked, or maximized or un-maximized by the user before the restore got
    // there: the window is past its restore, and that is the state to keep.
    if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) self->end_restore(label);
    const bool restoring = self->restoring_.count(label) > 0;
    // Un-maximized: back to the normal size and place kept, whatever the window manager
    // remembered.
    if ((e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) && !(e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) &&
        !full && !restoring && kept.maximized && kept.width > 0) {
      if (self->flags_ & kStateSize) gtk_window_resize(GTK_WINDOW(w), kept.width, kept.height);
      if (self->flags_ & kStatePosition) gtk_window_move(GTK_WINDOW(w), kept.x, kept.y);
    }
    // Fullscreen says nothing about maximized: keep what it was before. Nor does a window
    // still being restored, which is maximized only at the end.
    if (!full && !restoring) kept.maximized = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    kept.decorated = gtk_window_get_decorated(GTK_WINDOW(w));
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    static_cast<WindowStateComponent*>(self_ptr)->save();
    return FALSE;
  }

  static void on_destroy(GtkWidget* w, gpointer self_ptr) {
    auto* self = static_cast<WindowStateComponent*>(self_ptr);
    self->save();
    self->tracked_.erase(window_label(w));
    self->end_restore(window_label(w));
  }

  // Closing saves more than once (delete, destroy, the loop's end): what was already
  // written, or failed to be, is not written again.
  void save() {
    if (file_.empty() || written_ == states_) return;
    written_ = states_;
    if (Status s = platform::write_window_states(file_, states_, flags_); !s)
      log::warn("velmor::window_state", "[window-state] " + s.error());
  }

  std::uint32_t flags_;
  std::string file_name_;
  std::filesystem::path file_;
  platform::WindowStates states_;
  std::optional<platform::WindowStates> written_;
  std::map<std::string, GtkWidget*> tracked_;
  std::map<std::string, Restoring> restoring_;
  gulong hook_ = 0;
};

}  // namespace

std::unique_ptr<Component> window_state_component(std::uint32_t flags, std::string file_name) {
  return std::make_unique<WindowStateComponent>(flags, std::move(file_name));
}

}  // namespace velmor::shell
