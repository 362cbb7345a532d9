/*
 * Splits each "plugin:<group>|<command>" key, looks the group up in a fixed table and hands its
 * handler one PluginCall. The argument readers on PluginCall refuse the call themselves on a bad
 * argument and return none, so a handler only checks for none and returns true, never answering
 * twice.
 */
#include "shell/plugins/plugin_commands.hpp"

#include <array>
#include <utility>

namespace velmor::shell::plugins {

namespace {

// Built for pages in other shells; this build draws no page-made menus, tray icons or images.
bool unavailable_commands(const PluginCall& call) {
  // The refusal text carries the full key, for example "plugin:tray|new is not available in this
  // build".
  call.not_available();
  return true;
}

// A linear search with exact group match; a group missing from this table makes
// answer_plugin_command return false, and the array size must equal the entry count.
constexpr std::array<std::pair<std::string_view, GroupHandler>, 11> kGroups{{
    {"app", app_commands},
    {"resources", resources_commands},
    {"path", path_commands},
    {"shell", shell_commands},
    {"updater", updater_commands},
    {"process", process_commands},
    {"window", window_commands},
    {"webview", webview_commands},
    {"menu", unavailable_commands},
    {"tray", unavailable_commands},
    {"image", unavailable_commands},
}};

}  // namespace

// Arguments that are not an object, an absent key and a wrong type are all refused the same way,
// naming the argument and the command.
std::optional<std::string> PluginCall::text(const char* name) const {
  const nlohmann::json& a = args();
  if (a.is_object())
    if (auto it = a.find(name); it != a.end() && it->is_string()) return it->get<std::string>();
  invalid(name);
  return std::nullopt;
}

std::optional<bool> PluginCall::flag(const char* name) const {
  const nlohmann::json& a = args();
  if (a.is_object())
    if (auto it = a.find(name); it != a.end() && it->is_boolean()) return it->get<bool>();
  invalid(name);
  return std::nullopt;
}

std::optional<double> PluginCall::number(const char* name) const {
  const nlohmann::json& a = args();
  if (a.is_object())
    if (auto it = a.find(name); it != a.end() && it->is_number()) return it->get<double>();
  invalid(name);
  return std::nullopt;
}

std::optional<std::uint32_t> PluginCall::resource_id() const {
  auto n = number("rid");
  if (!n) return std::nullopt;
  // Whole numbers from 0 to 4294967295 only: 3.5 truncates to 3, which differs from 3.5, so it is
  // refused, while 7.0 gives 7.
  if (*n < 0 || *n > 4294967295.0 || double(std::uint64_t(*n)) != *n) {
    invalid("rid");
    return std::nullopt;
  }
  return std::uint32_t(*n);
}

std::shared_ptr<MainWindow> PluginCall::labelled_window(const char* not_found) const {
  std::string label = "main";
  // Without a "label" key the main window is meant; a "label" that is present but not a string
  // refuses the call through text.
  if (args().is_object() && args().contains("label")) {
    auto l = text("label");
    if (!l) return nullptr;
    label = *l;
  }
  auto window = find_window(label);
  // A window that exists but has no GTK window yet counts as not found.
  if (!window || !window->gtk_window()) refuse(not_found);
  return window && window->gtk_window() ? window : nullptr;
}

void PluginCall::invalid(const char* name) const {
  refuse("invalid args `" + std::string(name) + "` for command `" + std::string(command) + "`");
}

bool answer_plugin_command(Application& app, const InvokeRequest& request, const Responder& respond) {
  constexpr std::string_view prefix = "plugin:";
  const std::string_view key = request.command;
  if (!key.starts_with(prefix)) return false;
  // The split is at the first "|": "plugin:window|inner_size" gives group "window" and command
  // "inner_size"; a key without the prefix or the bar answers nothing.
  const size_t bar = key.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string_view group = key.substr(prefix.size(), bar - prefix.size());
  const std::string_view command = key.substr(bar + 1);
  for (const auto& [name, handler] : kGroups) {
    if (name != group) continue;
    const PluginCall call{app, key, command, request, respond};
    // The handler's false passes straight through, so an unknown command in a known group is left
    // unanswered as well.
    return handler(call);
  }
  return false;
}

}  // namespace velmor::shell::plugins
