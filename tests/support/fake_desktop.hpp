/*
 * Provides recording fakes of the desktop interfaces. Each fake appends every call to its own
 * mutex-guarded list, including calls set up to fail, and hands the test copies of that list.
 * Failure is configured through public fields: names in FakeWindow::failing, or fail_with texts on
 * the opener and notifier. FakeApp hands out these fakes through the AppHandle accessors.
 */
#pragma once
// Recording fakes of the desktop interfaces (window, opener, notifier, application
// handle), for tests of the desktop rules and of anything built on them.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app_handle.hpp"
#include "recording_event_sink.hpp"

namespace velmor::testing {

// A window that remembers its state and each request by name ("unminimize", "show",
// "set_focus", "is_focused", ..., "set_fullscreen(true)", "reload", "set_zoom").
// A request named in `failing` fails with "<name> failed" and changes nothing.
class FakeWindow : public desktop::Window {
 public:
  // These are public so tests can set the starting state directly; a request changes it only when
  // it succeeds.
  bool focused = false;
  bool minimized = false;
  bool fullscreen = false;
  bool visible = true;
  double zoom = 1.0;
  std::vector<std::string> failing;

  Status unminimize() override {
    return request("unminimize", [&] { minimized = false; });
  }
  Status show() override {
    return request("show", [&] { visible = true; });
  }
  Status set_focus() override {
    return request("set_focus", [&] { focused = true; });
  }
  Result<bool> is_focused() override { return query("is_focused", focused); }
  Result<bool> is_minimized() override { return query("is_minimized", minimized); }
  Result<bool> is_fullscreen() override { return query("is_fullscreen", fullscreen); }
  Status set_fullscreen(bool on) override {
    // The argument is part of the recorded name, so failing can target one direction. set_zoom
    // records no factor.
    return request(on ? "set_fullscreen(true)" : "set_fullscreen(false)", [&] { fullscreen = on; });
  }
  Status reload() override {
    return request("reload", [] {});
  }
  Status set_zoom(double factor) override {
    return request("set_zoom", [&] { zoom = factor; });
  }

  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

 private:
  bool fails(const std::string& name) const {
    for (auto& f : failing)
      if (f == name) return true;
    return false;
  }
  // The name is recorded before the failure check, so a failed request still shows up in calls()
  // while apply is skipped.
  template <class F>
  Status request(std::string name, F apply) {
    std::lock_guard lk(mu_);
    calls_.push_back(name);
    if (fails(name)) return err(name + " failed");
    apply();
    return {};
  }
  // Returns the field's value at the time of the call, or the failure if the name is listed.
  Result<bool> query(std::string name, bool value) {
    std::lock_guard lk(mu_);
    calls_.push_back(name);
    if (fails(name)) return err(name + " failed");
    return value;
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeOpener : public desktop::Opener {
 public:
  std::optional<std::string> fail_with;
  // The target is recorded even when fail_with makes the call fail.
  Status open(const std::string& target) override {
    std::lock_guard lk(mu_);
    opened_.push_back(target);
    if (fail_with) return err(*fail_with);
    return {};
  }
  std::vector<std::string> opened() const {
    std::lock_guard lk(mu_);
    return opened_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

class FakeNotifier : public desktop::Notifier {
 public:
  std::optional<std::string> fail_with;           // show() refuses with this text
  std::optional<std::string> listener_fails_with;  // set_action_listener() refuses
  bool markup = false;

  // The notification is recorded before fail_with is checked, so refused ones still appear in
  // shown().
  Status show(const desktop::Notification& n) override {
    std::lock_guard lk(mu_);
    shown_.push_back(n);
    if (fail_with) return err(*fail_with);
    return {};
  }
  bool renders_body_markup() override { return markup; }
  // A refusal keeps whatever listener was set before.
  Status set_action_listener(std::function<void(const desktop::NotificationAction&)> listener) override {
    std::lock_guard lk(mu_);
    if (listener_fails_with) return err(*listener_fails_with);
    listener_ = std::move(listener);
    return {};
  }

  std::vector<desktop::Notification> shown() const {
    std::lock_guard lk(mu_);
    return shown_;
  }
  bool has_listener() const {
    std::lock_guard lk(mu_);
    return static_cast<bool>(listener_);
  }
  // Delivers an action as the service would, on the calling thread.
  void act(const desktop::NotificationAction& a) {
    // The listener is copied under the lock and called outside it, so it may call back into this
    // notifier, e.g. show(), without deadlocking.
    std::function<void(const desktop::NotificationAction&)> l;
    {
      std::lock_guard lk(mu_);
      l = listener_;
    }
    if (l) l(a);
  }
  void tap(int32_t id) { act({"tap", std::nullopt, id}); }

 private:
  mutable std::mutex mu_;
  std::vector<desktop::Notification> shown_;
  std::function<void(const desktop::NotificationAction&)> listener_;
};

// The application handle over the fakes above. `windows` maps labels to windows; set
// `main` to stand in a main window.
class FakeApp : public desktop::AppHandle {
 public:
  FakeApp() { package.version = *context::SemVer::parse("1.1.338"); }

  // std::less<> allows lookup by string_view in window() without building a string.
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  // These are mutable so the const accessors below can hand out non-const references.
  mutable desktop::DesktopState desktop;
  mutable FakeOpener open;
  mutable FakeNotifier notify;
  context::PackageInfo package;

  // Replaces any window already stored under "main".
  std::shared_ptr<FakeWindow> add_main() {
    auto w = std::make_shared<FakeWindow>();
    windows["main"] = w;
    return w;
  }

  // An unknown label gives nullptr.
  std::shared_ptr<desktop::Window> window(std::string_view label) const override {
    auto it = windows.find(label);
    if (it == windows.end()) return nullptr;
    return it->second;
  }
  EventSink& events() const override { return *sink; }
  desktop::DesktopState& state() const override { return desktop; }
  desktop::Opener& opener() const override { return open; }
  desktop::Notifier& notifier() const override { return notify; }
  const context::PackageInfo& package_info() const override { return package; }
};

}  // namespace velmor::testing
