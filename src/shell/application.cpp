#include "shell/application.hpp"

#include <gtk/gtk.h>

#include <optional>
#include <utility>

#include "log/glib_writer.hpp"
#include "log_forwarder/log_forwarder.hpp"
#include "shell/main_thread.hpp"

namespace velmor::shell {

struct Builder::Parts {
  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();
  std::vector<std::unique_ptr<Component>> components;
  std::vector<MenuListener> menu_listeners;
  SetupHook setup;
  CommandHandler command_handler;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

StateRegistry& Builder::registry() { return *parts_->registry; }

void Builder::already_managed(std::string_view type) {
  throw Panic("state for type '" + std::string(type) + "' is already being managed");
}

Builder& Builder::component(std::unique_ptr<Component> c) {
  parts_->components.push_back(std::move(c));
  return *this;
}

Builder& Builder::on_menu_event(MenuListener listener) {
  parts_->menu_listeners.push_back(std::move(listener));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_->command_handler = std::move(handler);
  return *this;
}

// The shell's EventSink: every event is handed to the windows on the main thread. The
// application pointer is read and cleared on the main thread only, so an event still
// queued when the application is gone goes nowhere.
class Application::Events final : public EventSink, public std::enable_shared_from_this<Events> {
 public:
  explicit Events(const Application* app) : app_(app) {}
  void emit_all(std::string_view event, std::string payload_json) override {
    post(std::nullopt, event, std::move(payload_json));
  }
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) override {
    post(std::string(label), event, std::move(payload_json));
  }
  void detach() { app_ = nullptr; }

 private:
  void post(std::optional<std::string> label, std::string_view event, std::string payload) {
    // The request keeps this sink alive until it has run or been dropped.
    auto request = [self = shared_from_this(), label = std::move(label), event = std::string(event),
                    payload = std::move(payload)] {
      if (self->app_) self->app_->deliver(label, event, payload);
    };
    // A library record being forwarded from inside GLib's logging: the pages must not run
    // there (GLib ends the process on a g_log made from inside it), so it goes next.
    if (log::in_glib_writer())
      post_to_main(std::move(request));
    else
      run_on_main(std::move(request));
  }
  const Application* app_;
};

Application::Application(context::GeneratedContext context, std::shared_ptr<StateRegistry> registry)
    : context_(std::move(context)), registry_(std::move(registry)) {}

Application::~Application() {
  if (events_) events_->detach();
  std::lock_guard lock(windows_mutex_);
  windows_.clear();
}

std::shared_ptr<EventSink> Application::events() const { return events_; }

namespace {

// Every window that sets no icon of its own shows the context's default icon; without
// one, GTK's own fallback.
void use_default_window_icon(const std::optional<context::Icon>& icon) {
  if (!icon || icon->width == 0 || icon->height == 0 || icon->width > G_MAXINT / 4 / icon->height ||
      icon->rgba.size() != size_t(icon->width) * icon->height * 4) {
    gtk_window_set_default_icon_list(nullptr);
    return;
  }
  GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon->width),
                                                int(icon->height), int(icon->width * 4));
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

}  // namespace

Result<std::unique_ptr<Application>> Builder::build(context::GeneratedContext context) && {
  if (!gtk_init_check(nullptr, nullptr)) return err("failed to initialise GTK: cannot open display");
  mark_main_thread();
  use_default_window_icon(context.default_window_icon);
  std::unique_ptr<Application> app(new Application(std::move(context), parts_->registry));
  app->events_ = std::make_shared<Application::Events>(app.get());
  app->menu_listeners_ = std::move(parts_->menu_listeners);
  app->setup_ = std::move(parts_->setup);
  app->command_handler_ = std::move(parts_->command_handler);
  for (auto& c : parts_->components) {
    auto status = c->setup(*app);
    if (!status) return err("failed to set up component " + std::string(c->name()) + ": " + status.error());
    app->components_.push_back(std::move(c));
  }
  return app;
}

namespace {

gboolean run_setup(gpointer data) {
  auto* step = static_cast<std::function<void()>*>(data);
  guard_callback(*step);
  return G_SOURCE_REMOVE;
}

void drop_setup(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

namespace {

// A dialog still open when the loop ends is closed as cancelled, so that no thread
// waiting for its answer waits past the loop.
struct CloseOpenDialogs {
  ~CloseOpenDialogs() {
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next)
      if (GTK_IS_DIALOG(w->data)) gtk_widget_destroy(GTK_WIDGET(w->data));
    g_list_free(all);
  }
};

}  // namespace

int Application::run() {
  // The hook runs once the loop dispatches, before any window exists; a failure ends
  // the loop and leaves run() as a panic.
  auto* step = new std::function<void()>([this] {
    auto hook = std::exchange(setup_, nullptr);
    if (!hook) return;
    auto status = hook(*this);
    if (!status) throw Panic(std::string(kSetupFailed) + status.error());
  });
  g_idle_add_full(G_PRIORITY_HIGH, run_setup, step, drop_setup);
  {
    CloseOpenDialogs on_the_way_out;
    run_main_loop();
  }
  for (auto& c : components_) c->on_exit(*this);
  std::lock_guard lock(exit_mutex_);
  return exit_code_;
}

void Application::request_exit(int code) {
  {
    std::lock_guard lock(exit_mutex_);
    exit_code_ = code;
  }
  quit_main_loop();
}

void Application::add_window(std::shared_ptr<ShellWindow> window) {
  std::lock_guard lock(windows_mutex_);
  windows_.push_back(std::move(window));
}

void Application::remove_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
}

std::shared_ptr<ShellWindow> Application::window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  for (const auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::vector<std::shared_ptr<ShellWindow>> Application::windows() const {
  std::lock_guard lock(windows_mutex_);
  return windows_;
}

void Application::deliver(const std::optional<std::string>& label, std::string_view event,
                          const std::string& payload) const {
  // The list is copied so that a page's handling never waits on our lock; records
  // logged meanwhile go to standard error only.
  log_forwarder::DeliveryScope scope;
  for (const auto& w : windows())
    if (!label || w->label() == *label) w->deliver_event(event, payload);
}

InvokeHandler Application::invoke_handler() {
  return [this](InvokeRequest request, Responder respond) {
    return command_handler_ && command_handler_(*this, std::move(request), std::move(respond));
  };
}

void Application::dispatch_menu_event(std::string_view window_label, std::string_view item_id) {
  for (auto& l : menu_listeners_) l(*this, window_label, item_id);
}

}  // namespace velmor::shell
