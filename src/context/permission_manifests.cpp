/*
 * Builds the permission manifests in code, keyed by "core", "core:<area>" or a plug-in name. Most
 * manifests come from manifest(), which gives every command an allow- and a deny- entry plus a
 * default set of bare ids. Some are then adjusted with put and put_set, whose insert_or_assign
 * replaces an entry of the same id. The fs manifest adds command bundles, path scopes for each
 * directory variable and sets that pair the two. Set members are only names, resolved later by
 * resolve_permissions, so a set may name an entry defined after it.
 */
#include "context/permission_manifests.hpp"

#include <string_view>

namespace velmor::context {

namespace {

using json = nlohmann::json;
using Names = std::vector<std::string>;

// Turns command names into identifier form: "read_text_file" becomes "read-text-file".
std::string dashed(std::string_view command) {
  std::string s(command);
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

std::string allow(std::string_view command) { return "allow-" + dashed(command); }

// The key is copied out first so that it does not depend on the entry after the move.
void put(PermissionManifest& m, PermissionEntry e) {
  std::string id = e.identifier;
  m.permissions.insert_or_assign(std::move(id), std::move(e));
}

void put_set(PermissionManifest& m, std::string id, Names members) {
  // The set's identifier always equals its key, and its description is empty.
  m.permission_sets.insert_or_assign(id, PermissionSet{id, "", std::move(members)});
}

// The allow-/deny- pair of each command, and a default set.
PermissionManifest manifest(const Names& commands, Names defaults) {
  PermissionManifest m;
  // Default members are bare ids resolved within the same manifest key, so they must name ids
  // created here or added later.
  m.default_set = PermissionSet{"default", "", std::move(defaults)};
  for (const std::string& c : commands) {
    // For "copy_file" this adds "allow-copy-file" allowing it and "deny-copy-file" denying it; a
    // later command with the same dashed form would replace both.
    put(m, PermissionEntry{.identifier = allow(c), .commands_allowed = {c}});
    put(m, PermissionEntry{.identifier = "deny-" + dashed(c), .commands_denied = {c}});
  }
  return m;
}

// Used where the default set grants every command of a manifest, as for menu, path, tray and
// notification.
Names allow_all(const Names& commands) {
  Names out;
  for (const std::string& c : commands) out.push_back(allow(c));
  return out;
}

// Each pattern becomes a scope object {"path": pattern}.
std::vector<json> paths(const Names& patterns) {
  std::vector<json> out;
  for (const std::string& p : patterns) out.push_back(json{{"path", p}});
  return out;
}

PermissionManifest fs_manifest() {
  const Names commands = {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read",
                          "read_dir", "read_file", "read_text_file", "read_text_file_lines",
                          "read_text_file_lines_next", "remove", "rename", "seek", "size",
                          "start_accessing_security_scoped_resource", "stat",
                          "stop_accessing_security_scoped_resource", "truncate", "unwatch", "watch", "write",
                          "write_file", "write_text_file"};
  // The default names two sets plus deny-default, which resolves to the two platform denials
  // defined below.
  PermissionManifest m =
      manifest(commands, {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"});
  // Two allow forms reach further than their own command.
  m.permissions["allow-read-text-file-lines"].commands_allowed = {"read_text_file_lines", "read_text_file_lines_next"};
  m.permissions["allow-write-file"].commands_allowed = {"write_file", "open", "write"};

  // Bundles with commands but no scope; the sets below combine them with scope entries.
  put(m, {.identifier = "read-all",
          .commands_allowed = {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
                               "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch",
                               "unwatch"}});
  put(m, {.identifier = "read-dirs", .commands_allowed = {"read_dir", "stat", "lstat", "fstat", "exists"}});
  put(m, {.identifier = "read-files",
          .commands_allowed = {"read_file", "read", "open", "read_text_file", "read_text_file_lines",
                               "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists"}});
  put(m, {.identifier = "read-meta", .commands_allowed = {"read_dir", "stat", "lstat", "fstat", "exists", "size"}});
  // An entry with neither commands nor scope, so resolving it yields no grant and no scope.
  put(m, {.identifier = "scope"});

  // Each pair is a short word used in ids and the path variable its scopes use.
  const std::vector<std::pair<std::string, std::string>> dirs = {
      {"appcache", "$APPCACHE"},   {"appconfig", "$APPCONFIG"}, {"appdata", "$APPDATA"},
      {"applocaldata", "$APPLOCALDATA"}, {"applog", "$APPLOG"}, {"audio", "$AUDIO"},
      {"cache", "$CACHE"},         {"config", "$CONFIG"},       {"data", "$DATA"},
      {"desktop", "$DESKTOP"},     {"document", "$DOCUMENT"},   {"download", "$DOWNLOAD"},
      {"exe", "$EXE"},             {"font", "$FONT"},           {"home", "$HOME"},
      {"localdata", "$LOCALDATA"}, {"log", "$LOG"},             {"picture", "$PICTURE"},
      {"public", "$PUBLIC"},       {"resource", "$RESOURCE"},   {"runtime", "$RUNTIME"},
      {"temp", "$TEMP"},           {"template", "$TEMPLATE"},   {"video", "$VIDEO"}};
  auto scope_triple = [&m](const std::string& word, const Names& vars) {
    Names plain, index, recursive;
    for (const std::string& v : vars) {
      plain.push_back(v);
      plain.push_back(v + "/*");
      index.push_back(v);
      recursive.push_back(v);
      recursive.push_back(v + "/**");
    }
    // These entries allow no command, so resolve_permissions files their scope under
    // global_scopes["fs"].
    put(m, {.identifier = "scope-" + word, .scope_allow = paths(plain)});
    put(m, {.identifier = "scope-" + word + "-index", .scope_allow = paths(index)});
    put(m, {.identifier = "scope-" + word + "-recursive", .scope_allow = paths(recursive)});
  };
  // The app word covers five variables at once, so scope-app holds ten patterns.
  scope_triple("app", {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"});
  for (const auto& [word, var] : dirs) scope_triple(word, {var});

  // Deny-only scope entries; the platforms field ties each of them to one system.
  put(m, {.identifier = "deny-webview-data-windows",
          .scope_deny = paths({"$APPLOCALDATA/EBWebView/**"}),
          .platforms = std::vector<uint8_t>{kPlatformWindows}});
  // Where a Linux web engine keeps its caches, storage and databases.
  put(m, {.identifier = "deny-webview-data-linux",
          .scope_deny = paths({"$APPLOCALDATA/**/.localstorage", "$APPLOCALDATA/**/.indexeddb",
                               "$APPLOCALDATA/**/databases", "$APPLOCALDATA/**/CacheStorage",
                               "$APPLOCALDATA/**/mediakeys", "$APPLOCALDATA/**/serviceworkers",
                               "$APPLOCALDATA/**/hsts-storage.sqlite", "$APPLOCALDATA/**/cookies.sqlite",
                               "$APPLOCALDATA/**/storage"}),
          .platforms = std::vector<uint8_t>{kPlatformLinux}});

  // Six sets per word: meta, read and write, each with the plain or the recursive scope. The
  // non-recursive meta set uses the index scope instead of the plain one.
  auto six_sets = [&m](const std::string& word) {
    put_set(m, "allow-" + word + "-meta", {"read-meta", "scope-" + word + "-index"});
    put_set(m, "allow-" + word + "-meta-recursive", {"read-meta", "scope-" + word + "-recursive"});
    put_set(m, "allow-" + word + "-read", {"read-all", "scope-" + word});
    put_set(m, "allow-" + word + "-read-recursive", {"read-all", "scope-" + word + "-recursive"});
    // "write-all" is a set created below; resolution looks ids up by name, so the order of
    // definition here does not matter.
    put_set(m, "allow-" + word + "-write", {"write-all", "scope-" + word});
    put_set(m, "allow-" + word + "-write-recursive", {"write-all", "scope-" + word + "-recursive"});
  };
  // With the 24 directory words this makes 150 sets.
  six_sets("app");
  for (const auto& [word, var] : dirs) six_sets(word);
  const Names write_all = {"allow-mkdir", "allow-create", "allow-copy-file", "allow-remove", "allow-rename",
                           "allow-truncate", "allow-ftruncate", "allow-write", "allow-write-file",
                           "allow-write-text-file"};
  put_set(m, "write-all", write_all);
  // Everything in write-all except its first member, allow-mkdir: nine entries.
  put_set(m, "write-files", Names(write_all.begin() + 1, write_all.end()));
  put_set(m, "create-app-specific-dirs", {"allow-mkdir", "scope-app-index"});
  // Six read commands plus the recursive app scope; stat, seek, open and watch are not among them.
  put_set(m, "read-app-specific-dirs-recursive",
          {"allow-read-dir", "allow-read-file", "allow-read-text-file", "allow-read-text-file-lines",
           "allow-read-text-file-lines-next", "allow-exists", "scope-app-recursive"});
  // Named by the fs default set, so both platform denials come with that set.
  put_set(m, "deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"});
  return m;
}

}  // namespace

PermissionManifests permission_manifests() {
  PermissionManifests out;

  // The core manifest has no permissions of its own, only a default set that names the default set
  // of each core area by full reference.
  PermissionManifest core;
  core.default_set = PermissionSet{"default", "",
                                   {"core:path:default", "core:event:default", "core:window:default",
                                    "core:webview:default", "core:app:default", "core:image:default",
                                    "core:resources:default", "core:menu:default", "core:tray:default"}};
  // Through main_window_permissions, "core:default" reaches "core:window:default" and the others,
  // each resolved in its own manifest.
  out.insert_or_assign("core", std::move(core));

  // Core area commands are keyed under the name without "core:", so "version" here becomes
  // "plugin:app|version".
  out.insert_or_assign(
      "core:app",
      manifest({"app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
                "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
                "set_dock_visibility", "supports_multiple_windows", "shell_version", "version"},
               {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
                "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}));
  // The event default allows all four of its commands.
  out.insert_or_assign("core:event", manifest({"emit", "emit_to", "listen", "unlisten"},
                                              {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
  out.insert_or_assign("core:image",
                       manifest({"from_bytes", "from_path", "new", "rgba", "size"},
                                {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}));
  const Names menu = {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                      "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                      "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                      "set_checked", "set_enabled", "set_icon", "set_text", "text"};
  // The menu default set allows every one of its commands.
  out.insert_or_assign("core:menu", manifest(menu, allow_all(menu)));
  const Names path = {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                      "resolve_directory"};
  out.insert_or_assign("core:path", manifest(path, allow_all(path)));
  // The single close command of resources is allowed by default.
  out.insert_or_assign("core:resources", manifest({"close"}, {"allow-close"}));
  const Names tray = {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                      "set_title", "set_tooltip", "set_visible"};
  out.insert_or_assign("core:tray", manifest(tray, allow_all(tray)));
  // Three webview queries and the devtools toggle form the default; every other webview command
  // needs its own allow entry.
  out.insert_or_assign(
      "core:webview",
      manifest({"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
                "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
                "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
                "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show",
                "webview_size"},
               {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                "allow-internal-toggle-devtools"}));
  // The window default holds queries plus the internal maximize toggle. Every setter, as well as
  // show, hide and close, needs its own entry, which is why main_window_permissions adds
  // allow-set-fullscreen.
  out.insert_or_assign(
      "core:window",
      manifest(
          {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
           "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
           "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
           "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
           "maximize", "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
           "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom",
           "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
           "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
           "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
           "set_fullscreen", "set_fullscreen_on_monitor", "set_icon", "set_ignore_cursor_events", "set_max_size",
           "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
           "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
           "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
           "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme", "title",
           "toggle_maximize", "unmaximize", "unminimize"},
          {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
           "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
           "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable",
           "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
           "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
           "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
           "allow-scene-identifier", "allow-internal-toggle-maximize"}));
  // The deep-link default only lets the current link be read.
  out.insert_or_assign("deep-link",
                       manifest({"get_current", "is_registered", "register", "unregister"}, {"allow-get-current"}));

  PermissionManifest dialog = manifest({"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"});
  // Ask and confirm are message dialogs under other names.
  for (const char* alias : {"ask", "confirm"}) {
    // Added after manifest(), so allow-ask and allow-confirm allow the message command, and
    // deny-ask and deny-confirm deny it.
    put(dialog, {.identifier = std::string("allow-") + alias, .commands_allowed = {"message"}});
    put(dialog, {.identifier = std::string("deny-") + alias, .commands_denied = {"message"}});
  }
  out.insert_or_assign("dialog", std::move(dialog));

  out.insert_or_assign("fs", fs_manifest());

  const Names notification = {"batch", "cancel", "check_permissions", "create_channel", "delete_channel",
                              "get_active", "get_pending", "is_permission_granted", "list_channels", "notify",
                              "permission_state", "register_action_types", "register_listener", "remove_active",
                              "remove_listener", "request_permission", "show"};
  out.insert_or_assign("notification", manifest(notification, allow_all(notification)));

  PermissionManifest opener = manifest({"open_path", "open_url", "reveal_item_in_dir"},
                                       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  // manifest() made no entry of this id, yet the default set above names it. The entry allows no
  // command, so resolving the default files these four URL patterns under global_scopes["opener"].
  put(opener, {.identifier = "allow-default-urls",
               .scope_allow = std::vector<json>{json{{"url", "mailto:*"}}, json{{"url", "tel:*"}},
                                                json{{"url", "http://*"}}, json{{"url", "https://*"}}}});
  out.insert_or_assign("opener", std::move(opener));

  // Both process commands are in its default.
  out.insert_or_assign("process", manifest({"exit", "restart"}, {"allow-exit", "allow-restart"}));
  // Only open is in the shell default; execute, spawn, kill and stdin_write need their own
  // entries.
  out.insert_or_assign("shell", manifest({"execute", "kill", "open", "spawn", "stdin_write"}, {"allow-open"}));
  // The updater default allows all four of its commands.
  out.insert_or_assign("updater", manifest({"check", "download", "download_and_install", "install"},
                                           {"allow-check", "allow-download", "allow-install",
                                            "allow-download-and-install"}));
  // The window-state default allows all three of its commands.
  out.insert_or_assign("window-state", manifest({"filename", "restore_state", "save_window_state"},
                                                {"allow-filename", "allow-restore-state", "allow-save-window-state"}));
  return out;
}

}  // namespace velmor::context
