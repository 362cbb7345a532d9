#pragma once
// The shell's windows carry their label as their GTK widget name; dialogs and other
// windows keep GTK's default name (their type's) and are never taken for a shell window.
#include <gtk/gtk.h>

#include <string>
#include <string_view>

namespace velmor::shell {

// The label of a shell window, or empty for any other window.
inline std::string window_label(GtkWidget* w) {
  if (!GTK_IS_WINDOW(w)) return {};
  const char* name = gtk_widget_get_name(w);
  if (!name || std::string_view(name) == G_OBJECT_TYPE_NAME(w)) return {};
  return name;
}

// The shell window with this label, or null. Main thread.
inline GtkWindow* labelled_window(std::string_view label) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !found; l = l->next)
    if (window_label(GTK_WIDGET(l->data)) == label) found = GTK_WINDOW(l->data);
  g_list_free(all);
  return found;
}

}  // namespace velmor::shell
