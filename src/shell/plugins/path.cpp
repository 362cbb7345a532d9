// The path group: path text operations and the user's base folders (XDG on Linux).
#include <glib.h>

#include <filesystem>

#include "shell/plugins/path_rules.hpp"
#include "shell/plugins/plugin_commands.hpp"

namespace velmor::shell::plugins {

namespace fs = std::filesystem;

namespace {

// Refuses the call naming "paths" when the arguments are not an object, lack the key, are not an
// array, or hold any non-string; the call is then already answered, so the caller only returns. An
// empty array passes as an empty list.
std::optional<std::vector<std::string>> path_list(const PluginCall& call) {
  const nlohmann::json& a = call.args();
  auto it = a.is_object() ? a.find("paths") : a.end();
  if (!a.is_object() || it == a.end() || !it->is_array()) {
    call.invalid("paths");
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& p : *it) {
    if (!p.is_string()) {
      call.invalid("paths");
      return std::nullopt;
    }
    out.push_back(p.get<std::string>());
  }
  return out;
}

// GLib gives null for a user folder that is not set; it becomes an empty path, which
// resolve_directory reports as an unknown base directory.
fs::path special(GUserDirectory which) {
  const char* dir = g_get_user_special_dir(which);
  return dir ? fs::path(dir) : fs::path();
}

// Rebuilt on every resolve_directory call; the "local" names share the plain data and config
// folders, and every "app" folder is the identifier joined onto its base.
BaseDirs base_dirs(const std::string& identifier) {
  const fs::path home = g_get_home_dir();
  const fs::path config = g_get_user_config_dir(), data = g_get_user_data_dir(), cache = g_get_user_cache_dir();
  // An unset or empty XDG_RUNTIME_DIR leaves "runtime" empty, so it resolves as unknown.
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // When the link cannot be read, "executable" and "resource" both stay empty instead of naming
  // the working folder.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  BaseDirs dirs{
      {"home", home},
      {"config", config},
      {"data", data},
      {"localData", data},
      {"cache", cache},
      {"temp", g_get_tmp_dir()},
      {"runtime", runtime && *runtime ? fs::path(runtime) : fs::path()},
      {"font", data / "fonts"},
      {"executable", ec ? fs::path() : exe.parent_path()},
      {"resource", ec ? fs::path() : exe.parent_path()},
      {"appConfig", config / identifier},
      {"appData", data / identifier},
      {"appLocalData", data / identifier},
      {"appCache", cache / identifier},
      {"appLog", data / identifier / "logs"},
      {"audio", special(G_USER_DIRECTORY_MUSIC)},
      {"desktop", special(G_USER_DIRECTORY_DESKTOP)},
      {"document", special(G_USER_DIRECTORY_DOCUMENTS)},
      {"download", special(G_USER_DIRECTORY_DOWNLOAD)},
      {"picture", special(G_USER_DIRECTORY_PICTURES)},
      {"public", special(G_USER_DIRECTORY_PUBLIC_SHARE)},
      {"template", special(G_USER_DIRECTORY_TEMPLATES)},
      {"video", special(G_USER_DIRECTORY_VIDEOS)},
  };
  return dirs;
}

// The rule's error text becomes the rejection, so an unanswerable question never reaches the page
// as an empty answer.
void answer(const PluginCall& call, const Result<std::string>& r) {
  if (r)
    call.ok(*r);
  else
    call.refuse(r.error());
}

}  // namespace

bool path_commands(const PluginCall& call) {
  const std::string_view c = call.command;
  if (c == "join" || c == "resolve") {
    auto parts = path_list(call);
    if (!parts) return true;
    if (c == "join") {
      call.ok(path_join(*parts));
    } else {
      std::error_code ec;
      // resolve needs the process's working folder; when it cannot be read the call is refused
      // rather than resolved against an empty path.
      const fs::path cwd = fs::current_path(ec);
      if (ec) return call.refuse("the working folder is unknown: " + ec.message()), true;
      call.ok(path_resolve(*parts, cwd));
    }
    return true;
  }
  if (c == "resolve_directory") {
    auto directory = call.text("directory");
    if (!directory) return true;
    std::string rel;
    // A missing or null "path" means the base folder itself; any other non-string is refused
    // through text.
    if (call.args().contains("path") && !call.args()["path"].is_null()) {
      auto p = call.text("path");
      if (!p) return true;
      rel = *p;
    }
    // Example: directory "appData", path "logs/x" and identifier "com.x" answer the data folder
    // joined with "com.x/logs/x".
    answer(call, resolve_directory(base_dirs(call.app.context().config.identifier), *directory, rel));
    return true;
  }
  // Any other command returns false unanswered, so the dispatcher's caller can report it as
  // unknown.
  if (c != "basename" && c != "dirname" && c != "extname" && c != "is_absolute" && c != "normalize") return false;
  auto path = call.text("path");
  if (!path) return true;
  if (c == "basename") {
    std::string ext;
    // "ext" is optional like "path": absent or null cuts nothing, a non-string refuses the call.
    if (call.args().contains("ext") && !call.args()["ext"].is_null()) {
      auto e = call.text("ext");
      if (!e) return true;
      ext = *e;
    }
    answer(call, path_basename(*path, ext));
  } else if (c == "dirname") {
    answer(call, path_dirname(*path));
  } else if (c == "extname") {
    answer(call, path_extname(*path));
  } else if (c == "is_absolute") {
    call.ok(path_is_absolute(*path));
  } else {
    call.ok(path_normalize(*path));
  }
  return true;
}

}  // namespace velmor::shell::plugins
