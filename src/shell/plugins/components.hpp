#pragma once
// The shell components that own plug-in command groups: shell open, self-update and
// process control. Each makes its state findable during set-up; the calls themselves
// arrive through answer_plugin_command.
#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop/opener.hpp"
#include "platform/program_invocation.hpp"
#include "shell/application.hpp"
#include "shell/plugins/updater.hpp"

namespace velmor::shell::plugins {

// `opener` stands in for the desktop's URL handler in tests; none uses GIO.
std::unique_ptr<Component> shell_open_component(std::shared_ptr<desktop::Opener> opener = nullptr);
// Settings from the configuration ("updater": endpoints and pubkey), the application
// version and the program file read at set-up; `settings` replaces them in tests.
std::unique_ptr<Component> updater_component(std::optional<UpdaterSettings> settings = std::nullopt);
// Reads the program file and its arguments once. A restart only ends the loop: the entry
// function starts them again once every exit hook has run and the application is gone,
// so two instances never share the store or a mirror folder.
std::unique_ptr<Component> process_component();
// The program to start again, when the page asked for a restart.
std::optional<platform::ProgramInvocation> requested_restart(Application& app);

struct ShellOpenPlugin {
  std::shared_ptr<desktop::Opener> opener;
};

class UpdaterPlugin;

struct ProcessPlugin {
  std::optional<platform::ProgramInvocation> invocation;
  std::atomic<bool> restart{false};
};

// Values the page holds by id (an offered update), until it closes them.
class Resources {
 public:
  std::uint32_t add(std::any value);
  std::any get(std::uint32_t rid) const;
  bool close(std::uint32_t rid);

 private:
  mutable std::mutex mu_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, std::any> values_;
};
// The application's table, made on first use.
std::shared_ptr<Resources> resources(Application& app);

}  // namespace velmor::shell::plugins
