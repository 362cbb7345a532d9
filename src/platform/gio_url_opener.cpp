#include "platform/gio_url_opener.hpp"

#include <gio/gio.h>

namespace velmor::platform {

Status GioUrlOpener::open(const std::string& target) {
  std::string uri = target;
  // A path has no scheme; GIO wants it as a file URI.
  if (!g_uri_peek_scheme(target.c_str())) {
    GFile* file = g_file_new_for_path(target.c_str());
    gchar* text = g_file_get_uri(file);
    uri = text;
    g_free(text);
    g_object_unref(file);
  }
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string text = std::string(error ? error->message : "unknown error") + " (os error " +
                     std::to_string(error ? error->code : 0) + ")";
  if (error) g_error_free(error);
  return err(std::move(text));
}

}  // namespace velmor::platform
