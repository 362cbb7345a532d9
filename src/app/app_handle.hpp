#pragma once
// The running application as the desktop rules and the commands see it, over the shell's
// application object. Every member may be called from any thread: a window request off
// the main thread is posted there and counts as done once posted; a window query waits
// for the main thread's answer, and fails once the main loop has ended.
#include <memory>
#include <string>
#include <string_view>

#include "desktop/app_handle.hpp"
#include "shell/application.hpp"
#include "shell/webview/main_window.hpp"

namespace velmor::app {

// The main window as a shell window (for events) and as a desktop window (for the rules).
class WebWindow final : public shell::ShellWindow, public desktop::Window {
 public:
  explicit WebWindow(std::shared_ptr<shell::MainWindow> window);

  const std::string& label() const override { return label_; }
  void deliver_event(std::string_view event, const std::string& payload_json) override;

  Status unminimize() override;
  Status show() override;
  Status set_focus() override;
  Result<bool> is_focused() override;
  Result<bool> is_minimized() override;
  Result<bool> is_fullscreen() override;
  Status set_fullscreen(bool on) override;
  Status reload() override;
  Status set_zoom(double factor) override;

  const std::shared_ptr<shell::MainWindow>& window() const { return window_; }

 private:
  std::string label_;
  std::shared_ptr<shell::MainWindow> window_;
};

class ShellAppHandle final : public desktop::AppHandle {
 public:
  explicit ShellAppHandle(shell::Application& app);

  std::shared_ptr<desktop::Window> window(std::string_view label) const override;
  EventSink& events() const override { return *events_; }
  desktop::DesktopState& state() const override;
  desktop::Opener& opener() const override;
  desktop::Notifier& notifier() const override;
  const context::PackageInfo& package_info() const override;

  shell::Application& application() const { return app_; }

 private:
  shell::Application& app_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<desktop::Notifier> notifier_;
};

// The application's one handle, made and kept as managed state on first use.
std::shared_ptr<ShellAppHandle> app_handle(shell::Application& app);

}  // namespace velmor::app
