/*
 * Adapts an application handle to the command surface's Desktop interface; each of the three
 * overrides forwards straight to the free function for that command, passing the shared handle by
 * reference.
 */
#include "desktop/command_desktop.hpp"

#include <utility>

#include "desktop/external.hpp"
#include "desktop/notifications.hpp"
#include "desktop/view_actions.hpp"

namespace velmor::desktop {

namespace {

class CommandDesktop : public commands::Desktop {
 public:
  explicit CommandDesktop(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}

  Result<bool> notify(const std::string& title, const std::string& body,
                      const std::optional<std::string>& path) override {
    return desktop_notify(*app_, title, body, path);
  }
  Status view_action(const std::string& action) override { return run_view_action(*app_, action); }
  Status open_external(const std::string& url) override { return desktop_open_external(*app_, url); }

 private:
  // Shared ownership keeps the handle alive while the command surface holds this object, so *app_
  // cannot dangle.
  std::shared_ptr<AppHandle> app_;
};

}  // namespace

std::shared_ptr<commands::Desktop> command_desktop(std::shared_ptr<AppHandle> app) {
  return std::make_shared<CommandDesktop>(std::move(app));
}

}  // namespace velmor::desktop
