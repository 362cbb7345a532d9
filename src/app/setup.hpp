#pragma once
// The program's one start-up step inside the running shell, on the main thread before any
// window exists: forwarding of log records on; the state store, or an empty one in memory
// when the file cannot be opened (one Error record says why); the store, the sync manager
// and the watcher manager managed, in that order (a value already managed stays); the main
// window; notification clicks routed. Its only error is the main window's, unchanged.
#include <functional>
#include <memory>

#include "runtime/result.hpp"
#include "shell/application.hpp"
#include "shell/webview/main_window.hpp"

namespace velmor::app {

using WindowMaker = std::function<Result<std::shared_ptr<shell::MainWindow>>(shell::Application&)>;

Status setup_hook(shell::Application& app);
// The same with another maker of the main window (tests).
Status setup_hook_with(shell::Application& app, const WindowMaker& make_window);

}  // namespace velmor::app
