#pragma once
// The application object of our desktop shell on GTK 3. A Builder collects the
// components, the managed state and the hooks; build() initialises GTK on the calling
// thread (which becomes the main thread) and sets the components up in the order they
// were added; run() runs the main loop, calls the setup hook once when the loop is ready
// and before any window exists, and returns the exit code once the loop ends. A setup
// failure or an exception in any callback ends the loop and is rethrown out of run().
//
// Managed state is one value per type, found by type. A second `manage` of a type on
// the builder is fatal and names the type; on the running application the first value
// stays. Asking for a type that is not managed is fatal and names the type.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/generated_context.hpp"
#include "runtime/event_sink.hpp"
#include "runtime/result.hpp"
#include "shell/state_registry.hpp"
#include "shell/webview/bridge.hpp"

namespace velmor::shell {

class Application;

// A window of the shell as the application sees it: its label and a way to hand an
// event to its page. Both are called on the main thread only.
class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  virtual const std::string& label() const = 0;
  // `payload_json` is compact JSON text; the page gets it as a value, never as script.
  virtual void deliver_event(std::string_view event, const std::string& payload_json) = 0;
};

// One part of the shell with its own set-up and exit hooks.
class Component {
 public:
  virtual ~Component() = default;
  virtual std::string_view name() const = 0;
  // During build(), on the main thread, in the order the components were added. An
  // error fails the build.
  virtual Status setup(Application& app) { return {}; }
  // Once the loop has ended without a failure, in the same order.
  virtual void on_exit(Application& app) {}
};

// A menu item id chosen in a window with this label.
using MenuListener = std::function<void(Application& app, std::string_view window_label, std::string_view item_id)>;
using SetupHook = std::function<Status(Application& app)>;
// The application's handler of command calls (see InvokeHandler).
using CommandHandler = std::function<bool(Application& app, InvokeRequest request, Responder respond)>;

// The text of a setup hook's failure that run() throws.
inline constexpr std::string_view kSetupFailed = "Failed to setup app: ";

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& component(std::unique_ptr<Component> c);
  // Throws Panic naming the type path when T is already managed.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    if (!registry().manage<T>(std::move(value))) already_managed(type_path<T>());
    return *this;
  }
  Builder& on_menu_event(MenuListener listener);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);

  // Initialises GTK (no display is an error here), marks the main thread, makes the
  // context's default window icon that of every window without its own, and sets the
  // components up in order; the first failure is the error.
  Result<std::unique_ptr<Application>> build(context::GeneratedContext context) &&;

 private:
  StateRegistry& registry();
  [[noreturn]] static void already_managed(std::string_view type);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

class Application {
 public:
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the main loop; returns the requested exit code (0 by default). Rethrows a setup
  // failure (as Panic with kSetupFailed) or any exception kept by a callback.
  int run();
  // Ends the loop with `code`; from any thread.
  void request_exit(int code = 0);

  const context::GeneratedContext& context() const { return context_; }

  // Returns false, releasing `value`, when T is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return registry_->manage<T>(std::move(value));
  }
  // Throws Panic naming the type path when T is not managed.
  template <class T>
  std::shared_ptr<T> state() const {
    return registry_->state<T>();
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return registry_->try_state<T>();
  }

  // Windows, on the main thread. add_window keeps the window until remove_window.
  void add_window(std::shared_ptr<ShellWindow> window);
  void remove_window(std::string_view label);
  std::shared_ptr<ShellWindow> window(std::string_view label) const;
  std::vector<std::shared_ptr<ShellWindow>> windows() const;

  // Events to the pages, from any thread: to every window, or to one label. With no
  // window they go nowhere. A record logged while an event is delivered is written to
  // standard error only.
  std::shared_ptr<EventSink> events() const;

  void dispatch_menu_event(std::string_view window_label, std::string_view item_id);
  // The command handler bound to this application, for the windows' bridges; one that
  // knows no command when none was set.
  InvokeHandler invoke_handler();

 private:
  friend class Builder;
  class Events;
  Application(context::GeneratedContext context, std::shared_ptr<StateRegistry> registry);
  void deliver(const std::optional<std::string>& label, std::string_view event, const std::string& payload) const;

  context::GeneratedContext context_;
  std::shared_ptr<StateRegistry> registry_;
  std::vector<std::unique_ptr<Component>> components_;
  std::vector<MenuListener> menu_listeners_;
  SetupHook setup_;
  CommandHandler command_handler_;
  mutable std::mutex windows_mutex_;
  std::vector<std::shared_ptr<ShellWindow>> windows_;
  std::shared_ptr<Events> events_;
  int exit_code_ = 0;
  std::mutex exit_mutex_;
};

}  // namespace velmor::shell
