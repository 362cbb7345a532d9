#pragma once
// A shell window's smallest and largest size. GTK keeps a window's geometry hints to itself,
// so the window carries a copy for those that must know what size it can take before the
// window manager says.
#include <gtk/gtk.h>

#include <utility>

namespace velmor::shell {

namespace size_limits_detail {
struct Limits {
  GdkGeometry geometry;
  GdkWindowHints hints;
};
inline constexpr const char* kKey = "velmor-size-limits";
}  // namespace size_limits_detail

// Sets the window's geometry hints and keeps them with it.
inline void set_size_limits(GtkWindow* win, GdkGeometry geometry, GdkWindowHints hints) {
  gtk_window_set_geometry_hints(win, nullptr, &geometry, hints);
  g_object_set_data_full(G_OBJECT(win), size_limits_detail::kKey, new size_limits_detail::Limits{geometry, hints},
                         [](gpointer p) { delete static_cast<size_limits_detail::Limits*>(p); });
}

// `width` x `height` brought within the window's limits; as it is when the window has none.
inline std::pair<int, int> within_size_limits(GtkWindow* win, int width, int height) {
  using size_limits_detail::Limits;
  const auto* l = static_cast<const Limits*>(g_object_get_data(G_OBJECT(win), size_limits_detail::kKey));
  if (!l) return {width, height};
  GdkGeometry geometry = l->geometry;
  int w = width, h = height;
  gdk_window_constrain_size(&geometry, l->hints, width, height, &w, &h);
  return {w, h};
}

}  // namespace velmor::shell
