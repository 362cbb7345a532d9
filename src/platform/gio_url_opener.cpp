#include "platform/gio_url_opener.hpp"

#include <gio/gio.h>

namespace velmor::platform {

std::string file_uri(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  // The URI is copied first because GIO allocated it, so both it and the GFile are released here.
  std::string text(uri);
  g_free(uri);
  g_object_unref(file);
  return text;
}

Status GioUrlOpener::open(const std::string& target) {
  // A path has no scheme; GIO wants it as a file URI.
  std::string uri = g_uri_peek_scheme(target.c_str()) ? target : file_uri(target);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string text = std::string(error ? error->message : "unknown error") + " (os error " +
                     std::to_string(error ? error->code : 0) + ")";
  if (error) g_error_free(error);
  return err(std::move(text));
}

}  // namespace velmor::platform
