#pragma once
// The shell's plug-in commands: every "plugin:<group>|<command>" call the command access
// let through is answered here, by the group's handler, or refused with a text that names
// the command. Groups with no Linux counterpart in this build (menu, tray, image) are
// refused with "<key> is not available in this build". Handlers run on the main thread;
// a slow one (self-update) answers later from a thread of its own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/application.hpp"
#include "shell/webview/bridge.hpp"
#include "shell/webview/main_window.hpp"

namespace velmor::shell::plugins {

inline constexpr std::string_view kNotAvailable = " is not available in this build";

// The arguments of one call, with the refusal texts every group uses.
struct PluginCall {
  Application& app;
  std::string_view key;      // "plugin:window|inner_size"
  std::string_view command;  // "inner_size"
  const InvokeRequest& request;
  const Responder& respond;

  const nlohmann::json& args() const { return request.args; }
  // The argument, or none after the call was refused for its absence or type.
  std::optional<std::string> text(const char* name) const;
  std::optional<bool> flag(const char* name) const;
  std::optional<double> number(const char* name) const;
  // "rid": a whole number the resource table could have handed out.
  std::optional<std::uint32_t> resource_id() const;
  // The window named by the optional "label" ("main" by default); none after refusing
  // the call with `not_found`.
  std::shared_ptr<MainWindow> labelled_window(const char* not_found) const;
  void invalid(const char* name) const;
  void ok(const nlohmann::json& answer) const { respond.resolve(answer.dump()); }
  void refuse(std::string text) const { respond.reject(std::move(text)); }
  void not_available() const { refuse(std::string(key) + std::string(kNotAvailable)); }
};

// One group's handler: false when the group has no such command.
using GroupHandler = bool (*)(const PluginCall& call);

bool app_commands(const PluginCall& call);
bool resources_commands(const PluginCall& call);
bool path_commands(const PluginCall& call);
bool shell_commands(const PluginCall& call);
bool updater_commands(const PluginCall& call);
bool process_commands(const PluginCall& call);
bool window_commands(const PluginCall& call);
bool webview_commands(const PluginCall& call);

// Answers a plug-in call; false (nothing answered) for a name that is no plug-in call or
// that no group here knows.
bool answer_plugin_command(Application& app, const InvokeRequest& request, const Responder& respond);

}  // namespace velmor::shell::plugins
