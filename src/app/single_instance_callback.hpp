#pragma once
// What the running instance does with a later launch's command line: a deep link becomes
// current and is sent to the pages, then the main window comes to the front. Main thread.
#include <string>
#include <vector>

#include "shell/application.hpp"

namespace velmor::app {

void single_instance_callback(shell::Application& app, const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace velmor::app
