#pragma once
// The program's whole start-up: crash reporting, the logger, the shell with its ten
// components, the managed records, the hooks, the application context built on a thread
// of its own, then the main loop until the program ends. Returns the process's exit code:
// the one the shell's exit request carried (0 when the window is closed), or 101 after a
// failure, once pending crash reports are flushed.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/setup.hpp"
#include "shell/application.hpp"
#include "shell/plugins/updater.hpp"

namespace velmor::app {

// What a test may change about start-up. The program itself runs with the defaults.
struct StartOptions {
  std::optional<std::string> crash_dsn;     // default: the build's DSN
  std::optional<std::string> crash_ca_pem;  // trusted besides the system store
  WindowMaker make_window;                  // default: create_main_window
  // Wraps each component as it is added, and runs before the setup hook.
  std::function<std::unique_ptr<shell::Component>(std::unique_ptr<shell::Component>)> wrap_component;
  std::function<void(shell::Application&)> before_setup;
  std::optional<shell::plugins::UpdaterSettings> updater;  // default: the configuration's
};

int fn_main(StartOptions options = {});

}  // namespace velmor::app
