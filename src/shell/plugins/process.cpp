// The process group: exit with a code, or restart the program file read at start-up with
// the same arguments. Both end through the main loop, so the exit hooks run first. A
// non-zero code never ends as success.
#include <climits>
#include <cmath>

#include "log/log.hpp"
#include "shell/plugins/components.hpp"
#include "shell/plugins/plugin_commands.hpp"

namespace velmor::shell::plugins {

namespace {

class ProcessComponent final : public Component {
 public:
  std::string_view name() const override { return "process"; }
  Status setup(Application& app) override {
    auto plugin = std::make_shared<ProcessPlugin>();
    if (auto inv = platform::read_program_invocation())
      plugin->invocation = std::move(inv).value();
    else
      log::warn("velmor::shell", "[process] restart unavailable: " + inv.error());
    app.manage(std::move(plugin));
    return {};
  }
};

// The system keeps only the low 8 bits of an exit status, so 256 would end as success: a
// code outside 0-255 ends as 255.
int exit_status(int code) { return code >= 0 && code <= 255 ? code : 255; }

}  // namespace

std::unique_ptr<Component> process_component() { return std::make_unique<ProcessComponent>(); }

std::optional<platform::ProgramInvocation> requested_restart(Application& app) {
  auto plugin = app.try_state<ProcessPlugin>();
  if (!plugin || !plugin->restart) return std::nullopt;
  return plugin->invocation;
}

bool process_commands(const PluginCall& call) {
  if (call.command == "exit") {
    auto code = call.number("code");
    if (!code) return true;
    if (*code < INT_MIN || *code > INT_MAX || std::trunc(*code) != *code) return call.invalid("code"), true;
    call.ok(nullptr);
    call.app.request_exit(exit_status(int(*code)));
    return true;
  }
  if (call.command == "restart") {
    auto plugin = call.app.try_state<ProcessPlugin>();
    if (!plugin || !plugin->invocation) return call.refuse("the program cannot be restarted"), true;
    plugin->restart = true;
    call.ok(nullptr);
    call.app.request_exit(0);
    return true;
  }
  return false;
}

}  // namespace velmor::shell::plugins
