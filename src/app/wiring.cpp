/*
 * Connects the shell to the program's commands and desktop rules. invoke_dispatch wraps a shared
 * CommandBridge that answers deep-link and plugin commands itself and hands every other command to
 * a commands::Dispatcher, built on the first such call from the application's managed state.
 * create_main_window makes the single "main" window with the context's assets, policy and access
 * rules, installs navigation and download hooks from the desktop rules, and registers the window
 * as a WebWindow. It also ties the GTK destroy signal to removing the window and ending the loop.
 */
#include "app/wiring.hpp"

#include <glib.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <mutex>

#include "app/app_handle.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/command_desktop.hpp"
#include "desktop/policies.hpp"
#include "platform/gio_launcher.hpp"
#include "shell/components.hpp"
#include "shell/deep_link.hpp"
#include "shell/main_thread.hpp"
#include "shell/plugins/plugin_commands.hpp"
#include "url/url.hpp"

namespace velmor::app {

namespace {

class CommandBridge {
 public:
  explicit CommandBridge(rt::Runtime& runtime) : runtime_(runtime) {}

  // Returns whether the command was taken; deep-link and then plugin commands are answered before
  // the dispatcher is involved.
  bool operator()(shell::Application& app, shell::InvokeRequest request, shell::Responder respond) {
    if (shell::answer_deep_link_command(app, request, respond)) return true;
    if (shell::plugins::answer_plugin_command(app, request, respond)) return true;
    // The dispatcher is built on the first command that needs it, so it reads the managed state as
    // it stands then, not when the handler was made; concurrent first calls wait for the one
    // build.
    std::call_once(made_, [&] { make(app); });
    commands::Invoke invoke{std::move(request.command), std::move(request.args),
                            [respond = std::move(respond)](commands::Answer a) {
                              respond(shell::Answer{a.ok, std::move(a.text)});
                            }};
    return dispatcher_->invoke_dispatch(std::move(invoke));
  }

 private:
  void make(shell::Application& app) {
    auto handle = app_handle(app);
    auto cmd_app = std::make_shared<commands::AppHandle>();
    cmd_app->events = app.events();
    if (auto dialogs = app.try_state<shell::DialogPlugin>()) cmd_app->picker = dialogs->folder_picker();
    cmd_app->launcher = std::make_shared<platform::GioLauncher>();
    cmd_app->desktop = desktop::command_desktop(handle);
    auto state = std::make_shared<commands::ManagedState>();
    state->app = std::move(cmd_app);
    // Any record that is not managed stays a null pointer in the dispatcher's state.
    state->store = app.try_state<store::StateStore>();
    state->syncMgr = app.try_state<sync::SyncManager>();
    state->watcherMgr = app.try_state<watcher::WatcherManager>();
    state->picked = app.try_state<mirror::PickedFolders>();
    dispatcher_ = std::make_unique<commands::Dispatcher>(runtime_, std::move(state));
  }

  rt::Runtime& runtime_;
  std::once_flag made_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
};

std::filesystem::path downloads_folder() {
  // Uses the user's download directory when the desktop defines one, otherwise Downloads under the
  // home directory.
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return dir;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

shell::WindowHooks window_hooks(std::shared_ptr<ShellAppHandle> app) {
  shell::WindowHooks hooks;
  hooks.navigation = [app](const std::string& text) { return desktop::on_navigation_request(*app, text); };
  hooks.new_window = [app](const std::string& text) { desktop::on_new_window_request(*app, text); };
  hooks.download_destination = [](const std::string&,
                                  const std::string& suggested) -> std::optional<std::filesystem::path> {
    // The suggested name is made safe first; a destination the rules refuse yields no destination
    // at all.
    auto dest = desktop::safe_download_destination(downloads_folder(), suggested);
    if (!desktop::is_allowed_download_destination(dest)) return std::nullopt;
    return dest;
  };
  hooks.download_requested = [](const std::string& text, const std::string& destination) {
    auto u = url::parse(text);
    // A URL that does not parse refuses the download.
    return u && desktop::on_download_handler(desktop::DownloadRequested{*u, destination});
  };
  hooks.download_finished = [](const std::string& text, bool ok) {
    // A finish report whose URL does not parse is dropped.
    if (auto u = url::parse(text)) desktop::on_download_handler(desktop::DownloadFinished{*u, std::nullopt, ok});
  };
  return hooks;
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  shell::guard_callback([app = static_cast<shell::Application*>(data)] {
    app->remove_window("main");
    // A window destroyed as the program ends leaves the exit code as it is.
    if (shell::main_loop_running()) app->request_exit(0);
  });
}

}  // namespace

shell::CommandHandler invoke_dispatch(rt::Runtime& runtime) {
  // Shared so that every copy of the returned handler uses one bridge, one once_flag and one
  // dispatcher.
  auto bridge = std::make_shared<CommandBridge>(runtime);
  return [bridge](shell::Application& app, shell::InvokeRequest request, shell::Responder respond) {
    return (*bridge)(app, std::move(request), std::move(respond));
  };
}

Result<std::shared_ptr<shell::MainWindow>> create_main_window(shell::Application& app) {
  // An existing main window is returned instead of making a second one.
  if (auto existing = std::dynamic_pointer_cast<WebWindow>(app.window("main"))) return existing->window();
  const auto& ctx = app.context();
  shell::WindowServices services;
  services.assets = ctx.assets.get();
  services.content_security_policy = ctx.config.content_security_policy;
  services.access = &ctx.command_access;
  services.invoke = app.invoke_handler();
  auto made = shell::create_main_window(ctx.config.windows, std::move(services), window_hooks(app_handle(app)));
  // A failure is returned as is, before anything is registered.
  if (!made) return made;
  app.add_window(std::make_shared<WebWindow>(*made));
  // The callback dereferences &app, so the application must still exist when the window is
  // destroyed; fn_main destroys all windows before releasing it.
  g_signal_connect((*made)->gtk_window(), "destroy", G_CALLBACK(on_window_destroyed), &app);
  return made;
}

}  // namespace velmor::app
