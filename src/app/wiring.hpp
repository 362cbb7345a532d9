#pragma once
// How the program's parts meet the shell: the command handler in front of the command
// dispatcher, and the main window with the desktop rules as its hooks.
#include <memory>

#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "shell/application.hpp"
#include "shell/webview/bridge.hpp"
#include "shell/webview/main_window.hpp"

namespace velmor::app {

// The shell's command handler. The dispatcher, the real folder dialog, file-manager
// launcher and desktop are made on the first call, on the main thread, from the state
// managed by then; a state not managed by then is refused by the command that needs it.
// `runtime` must outlive every call.
shell::CommandHandler invoke_dispatch(rt::Runtime& runtime);

// The window "main" with the embedded web client, served and checked by what the
// application's context holds, and with the navigation, new-window and download rules as
// its hooks. Closing it ends the program with 0. A second call returns the first window.
Result<std::shared_ptr<shell::MainWindow>> create_main_window(shell::Application& app);

}  // namespace velmor::app
