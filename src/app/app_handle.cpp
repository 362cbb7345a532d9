/*
 * Adapts the shell's application and main window to the desktop interfaces. WebWindow turns each
 * window action into a task for the main thread: requests are posted and reported done at once,
 * and queries wait through run_and_wait, failing with kLoopEnded when no answer comes.
 * ShellAppHandle reads events, state, the opener and package info from the application, and
 * substitutes NoNotifier when no Notifier is managed. app_handle keeps one ShellAppHandle as
 * managed state, so every caller shares it.
 */
#include "app/app_handle.hpp"

#include "shell/components.hpp"
#include "shell/main_thread.hpp"

namespace velmor::app {

namespace {

constexpr const char* kLoopEnded = "the main loop has ended";

// Posted requests count as done once posted.
Status post(std::function<void()> request) {
  // Success is returned as soon as the task is queued; nothing that goes wrong inside the request
  // reaches the caller.
  shell::run_on_main(std::move(request));
  return {};
}

template <class F>
Result<bool> ask(F query) {
  // No answer means the main loop has ended, which becomes kLoopEnded instead of a made-up value.
  auto answer = shell::run_and_wait(std::move(query));
  if (!answer) return err(kLoopEnded);
  return *answer;
}

// Notifications get their service from a later component; until then nothing is shown
// and clicks cannot be routed.
class NoNotifier final : public desktop::Notifier {
 public:
  // Each call fails with the same text, so callers see a refusal rather than a silent drop.
  Status show(const desktop::Notification&) override { return err(kUnavailable); }
  bool renders_body_markup() override { return false; }
  Status set_action_listener(std::function<void(const desktop::NotificationAction&)>) override {
    return err(kUnavailable);
  }

 private:
  static constexpr const char* kUnavailable = "no notification service in this build";
};

}  // namespace

// label_ is declared before window_, so it is initialised while window still holds the pointer and
// before it is moved.
WebWindow::WebWindow(std::shared_ptr<shell::MainWindow> window) : label_(window->label()), window_(std::move(window)) {}

void WebWindow::deliver_event(std::string_view event, const std::string& payload_json) {
  window_->emit(event, payload_json);
}

Status WebWindow::unminimize() {
  // Each task captures its own copy of the shared pointer, keeping the window alive until the
  // posted task has run.
  return post([w = window_] { w->unminimize(); });
}
Status WebWindow::show() {
  return post([w = window_] { w->show(); });
}
Status WebWindow::set_focus() {
  return post([w = window_] { w->present(); });
}
Result<bool> WebWindow::is_focused() {
  return ask([w = window_] { return w->is_focused(); });
}
Result<bool> WebWindow::is_minimized() {
  return ask([w = window_] { return w->is_minimized(); });
}
Result<bool> WebWindow::is_fullscreen() {
  return ask([w = window_] { return w->is_fullscreen(); });
}
Status WebWindow::set_fullscreen(bool on) {
  return post([w = window_, on] { w->set_fullscreen(on); });
}
Status WebWindow::reload() {
  return post([w = window_] { w->reload(); });
}
Status WebWindow::set_zoom(double factor) {
  return post([w = window_, factor] { w->set_zoom(factor); });
}

ShellAppHandle::ShellAppHandle(shell::Application& app)
    : app_(app), events_(app.events()), notifier_(app.try_state<desktop::Notifier>()) {
  if (!notifier_) notifier_ = std::make_shared<NoNotifier>();
}

std::shared_ptr<desktop::Window> ShellAppHandle::window(std::string_view label) const {
  // Yields null both for an unknown label and for a window that is not a WebWindow.
  return std::dynamic_pointer_cast<WebWindow>(app_.window(label));
}

desktop::DesktopState& ShellAppHandle::state() const { return *app_.state<desktop::DesktopState>(); }

desktop::Opener& ShellAppHandle::opener() const { return *app_.state<shell::OpenerPlugin>(); }

desktop::Notifier& ShellAppHandle::notifier() const { return *notifier_; }

const context::PackageInfo& ShellAppHandle::package_info() const { return app_.context().package_info; }

std::shared_ptr<ShellAppHandle> app_handle(shell::Application& app) {
  // An already managed handle is returned, so repeated calls share one instance.
  if (auto h = app.try_state<ShellAppHandle>()) return h;
  app.manage(std::make_shared<ShellAppHandle>(app));
  // The handle is read back from the state, so the caller gets whatever the application holds
  // after manage.
  return app.state<ShellAppHandle>();
}

}  // namespace velmor::app
