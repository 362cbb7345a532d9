// The app group (what the program is) and the resources group (values the page holds).
#include "shell/plugins/components.hpp"
#include "shell/plugins/plugin_commands.hpp"

namespace velmor::shell::plugins {

std::uint32_t Resources::add(std::any value) {
  std::lock_guard lock(mu_);
  const std::uint32_t rid = next_++;
  values_.emplace(rid, std::move(value));
  return rid;
}

std::any Resources::get(std::uint32_t rid) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(rid);
  return it == values_.end() ? std::any{} : it->second;
}

bool Resources::close(std::uint32_t rid) {
  std::lock_guard lock(mu_);
  return values_.erase(rid) > 0;
}

std::shared_ptr<Resources> resources(Application& app) {
  if (auto table = app.try_state<Resources>()) return table;
  app.manage(std::make_shared<Resources>());
  return app.state<Resources>();
}

bool app_commands(const PluginCall& call) {
  const auto& config = call.app.context().config;
  const std::string_view c = call.command;
  if (c == "version" || c == "shell_version") {
    // The shell is built with the program and carries its version.
    call.ok(config.version);
  } else if (c == "name") {
    call.ok(config.product_name);
  } else if (c == "identifier") {
    call.ok(config.identifier);
  } else if (c == "bundle_type") {
    // The Linux build is not installed from a bundle the shell knows.
    call.ok(nullptr);
  } else if (c == "supports_multiple_windows") {
    call.ok(true);
  } else if (c == "register_listener" || c == "remove_listener") {
    // No application event of those groups exists on this desktop; the call is accepted.
    if (!call.text("event")) return true;
    if (!call.number("handler")) return true;
    call.ok(nullptr);
  } else {
    return false;
  }
  return true;
}

bool resources_commands(const PluginCall& call) {
  if (call.command != "close") return false;
  const auto rid = call.resource_id();
  if (!rid) return true;
  if (!resources(call.app)->close(*rid))
    call.refuse("resource id " + std::to_string(*rid) + " is invalid");
  else
    call.ok(nullptr);
  return true;
}

}  // namespace velmor::shell::plugins
