#pragma once
// The operations the desktop rules share: the one DesktopState, bringing the main window
// to the front, and opening a URL or path outside the program. None of them fails to its
// caller: a window that is absent or refuses is left alone, an open that fails is logged.
#include <string_view>

#include "desktop/app_handle.hpp"

namespace velmor::desktop {

// The process's DesktopState; the same record on every call.
DesktopState& desktop_state(const AppHandle& app);

// Unminimize, show and focus the window "main", each asked whatever the one before gave;
// failures dropped without a record. Nothing at all when there is no such window.
void focus_main_window(const AppHandle& app);

// Opens `target` with the default handler, blocking until the system answers. A failure
// is one warn record "[desktop] could not open {} externally: {}" (URLs redacted).
void open_externally(const AppHandle& app, std::string_view target);

}  // namespace velmor::desktop
