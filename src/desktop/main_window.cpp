#include "desktop/main_window.hpp"

#include <string>

#include "log/log.hpp"
#include "log/redact.hpp"

namespace velmor::desktop {

DesktopState& desktop_state(const AppHandle& app) { return app.state(); }

void focus_main_window(const AppHandle& app) {
  std::shared_ptr<Window> w = app.window(kMainWindow);
  if (!w) return;
  // Each request is made whatever the one before gave; none is worth a record.
  (void)w->unminimize();
  (void)w->show();
  (void)w->set_focus();
}

void open_externally(const AppHandle& app, std::string_view target) {
  Status opened = app.opener().open(std::string(target));
  if (opened) return;
  log::warn("velmor::desktop",
            log::redact_urls("[desktop] could not open " + std::string(target) + " externally: " + opened.error()));
}

}  // namespace velmor::desktop
