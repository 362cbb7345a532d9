#pragma once
// What the three desktop commands ask of the desktop shell: notifications, view actions on
// the main window and external links. The real one is desktop::command_desktop, the desktop
// rules over the shell's application handle; each call may wait for the window thread, so
// the commands make it on the runtime's blocking pool.
#include <optional>
#include <string>

#include "runtime/result.hpp"

namespace velmor::commands {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // True when a notification was shown, false when skipped because the main window is
  // focused and not minimized. A `path` that passes the shell's checks is the page a
  // click opens.
  virtual Result<bool> notify(const std::string& title, const std::string& body,
                              const std::optional<std::string>& path) = 0;
  // "reload", "zoom_in", "zoom_out", "zoom_reset" or "toggle_fullscreen"; the shell
  // refuses anything else.
  virtual Status view_action(const std::string& action) = 0;
  // Opens `url` outside the program when its scheme is allowed.
  virtual Status open_external(const std::string& url) = 0;
};

}  // namespace velmor::commands
