/*
 * Performs setup inside the running shell. Log records are forwarded to the app's events, and the
 * state store is opened, falling back to an in-memory one. A sync manager is created over that
 * store along with a watcher manager, and all three are managed. Then the main window is made, and
 * notification clicks are routed through the shared app handle.
 */
#include "app/setup.hpp"

#include "app/app_handle.hpp"
#include "app/wiring.hpp"
#include "desktop/notifications.hpp"
#include "log/log.hpp"
#include "log_forwarder/log_forwarder.hpp"
#include "shell/state_registry.hpp"
#include "store/state_store.hpp"
#include "sync/sync_manager.hpp"
#include "watcher/watcher_manager.hpp"

namespace velmor::app {

Status setup_hook(shell::Application& app) { return setup_hook_with(app, create_main_window); }

Status setup_hook_with(shell::Application& app, const WindowMaker& make_window) {
  log_forwarder::enable_log_forwarding(app.events());

  auto opened = store::open_state_store();
  if (!opened) {
    log::error("velmor", "[sync] failed to open state store: " + opened.error());
    opened = store::open_memory_store();
    // When even the in-memory store fails, setup panics instead of running without a store.
    if (!opened) throw shell::Panic("in-memory SQLite must always succeed: " + opened.error());
  }
  std::shared_ptr<store::StateStore> store = std::move(opened).value();
  std::shared_ptr<sync::SyncManager> sync_mgr = sync::new_sync_manager(store);
  std::shared_ptr<watcher::WatcherManager> watcher_mgr = watcher::new_watcher_manager();

  app.manage(std::move(store));
  app.manage(std::move(sync_mgr));
  app.manage(std::move(watcher_mgr));

  auto window = make_window(app);
  // When the window fails, its error is returned unchanged; the three managed values stay in
  // place.
  if (!window) return std::move(window).take_error();

  desktop::route_notification_clicks(app_handle(app));
  return {};
}

}  // namespace velmor::app
