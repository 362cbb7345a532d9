#include "platform/gio_url_opener.hpp"

#include <gio/gio.h>

#include <filesystem>
#include <system_error>

namespace velmor::platform {

namespace {

// A path that exists opens as its file:// URI; everything else is taken as a URL.
std::string uri_for(const std::string& target) {
  std::error_code ec;
  std::filesystem::path p(target);
  if (!p.is_absolute() || !std::filesystem::exists(p, ec)) return target;
  return file_uri(p);
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  std::string text(uri);
  g_free(uri);
  g_object_unref(file);
  return text;
}

Status open_with_default_handler(const std::string& target) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri_for(target).c_str(), nullptr, &error)) return {};
  std::string text = error ? std::string(error->message) + " (os error " + std::to_string(error->code) + ")"
                           : std::string("no handler started (os error 0)");
  if (error) g_error_free(error);
  return err(std::move(text));
}

}  // namespace velmor::platform
