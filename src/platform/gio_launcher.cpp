#include "platform/gio_launcher.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>

#include "platform/gio_url_opener.hpp"
#include "runtime/timing.hpp"

namespace velmor::platform {
namespace fs = std::filesystem;

namespace {

// A file manager started by D-Bus activation answers once it is up; one that takes longer
// than this is treated as missing.
constexpr std::chrono::seconds kShowItemsTimeout{5};

std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

bool show_items(const std::string& uri) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE_STRING_ARRAY);
  g_variant_builder_add(&uris, "s", uri.c_str());
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(rt::scaled(kShowItemsTimeout));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1)), nullptr, nullptr);
  // The session bus connection is a process-wide singleton: hold it only for the call.
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// The folder to open in place of a selection: the entry's parent, or the nearest ancestor
// that exists when the entry names something not (or no longer) there.
fs::path existing_parent(const fs::path& entry) {
  fs::path dir = entry.parent_path();
  std::error_code ec;
  while (dir.has_relative_path() && !fs::is_directory(dir, ec)) dir = dir.parent_path();
  return dir;
}

}  // namespace

Status GioLauncher::open_folder(const fs::path& folder) {
  std::string uri = file_uri(folder);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return err(take_message(error));
  return {};
}

Status GioLauncher::reveal_item(const fs::path& entry) {
  if (show_items(file_uri(entry))) return {};
  return open_folder(existing_parent(entry));
}

}  // namespace velmor::platform
