// The notifications plug-in: the desktop's notification service over libnotify, made
// findable as the application's desktop::Notifier.
#include "desktop/notifier.hpp"
#include "platform/libnotify_notifier.hpp"
#include "shell/components.hpp"
#include "shell/main_thread.hpp"

namespace velmor::shell {

namespace {

class NotificationComponent final : public Component {
 public:
  std::string_view name() const override { return "notification"; }
  Status setup(Application& app) override {
    auto notifier = std::make_shared<platform::LibnotifyNotifier>(
        app.context().config.product_name, [](std::function<void()> work) { return run_and_wait(work).has_value(); });
    app.manage<desktop::Notifier>(std::move(notifier));
    return {};
  }
};

}  // namespace

std::unique_ptr<Component> notification_component() { return std::make_unique<NotificationComponent>(); }

}  // namespace velmor::shell
