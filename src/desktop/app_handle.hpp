#pragma once
// The running application as the desktop rules see it: its windows, its events, the
// desktop's own state, the opener, the notifier and the package information. The shell
// implements it over its windows and plug-ins; every member may be called from any
// thread, and what it returns stays valid for the life of the process (a window handle
// for as long as it is held).
#include <memory>
#include <string_view>

#include "context/app_config.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/notifier.hpp"
#include "desktop/opener.hpp"
#include "desktop/window.hpp"
#include "runtime/event_sink.hpp"

namespace velmor::desktop {

// The label of the one window the desktop rules act on.
inline constexpr std::string_view kMainWindow = "main";

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The window with this label; null when there is none.
  virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
  // Emit to every view, or to one window label.
  virtual EventSink& events() const = 0;
  virtual DesktopState& state() const = 0;
  virtual Opener& opener() const = 0;
  virtual Notifier& notifier() const = 0;
  virtual const context::PackageInfo& package_info() const = 0;
};

}  // namespace velmor::desktop
