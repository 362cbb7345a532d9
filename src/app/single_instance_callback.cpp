/*
 * Gives a later launch's arguments to the deep-link state when one is managed, then brings the
 * main window to the front.
 */
#include "app/single_instance_callback.hpp"

#include "app/app_handle.hpp"
#include "desktop/main_window.hpp"
#include "shell/deep_link.hpp"

namespace velmor::app {

void single_instance_callback(shell::Application& app, const std::vector<std::string>& argv, const std::string&) {
  if (auto links = app.try_state<shell::DeepLinks>()) links->handle_cli_args(argv, *app.events());
  desktop::focus_main_window(*app_handle(app));
}

}  // namespace velmor::app
