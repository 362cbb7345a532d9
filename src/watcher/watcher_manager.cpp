#include "watcher/watcher_manager.hpp"

#include <utility>

#include "runtime/runtime.hpp"
#include "runtime/queue.hpp"
#include "watcher/watcher_loop.hpp"

namespace velmor::watcher {

WatcherManagerRef new_watcher_manager() {
  auto m = std::make_shared<WatcherManager>();
  m->known_hashes = std::make_shared<KnownHashes>();
  return m;
}

rt::Task<void> stop_watcher(WatcherManager& manager, std::string game_id) {
  auto watchers = co_await manager.watchers.lock();
  auto it = watchers->find(game_id);
  if (it == watchers->end()) co_return;
  WatcherHandle handle = std::move(it->second);
  watchers->erase(it);
  if (handle.cancel) {
    // Whether the loop is still there to hear it does not matter.
    (void)handle.cancel->fire();
    handle.cancel.reset();
  }
  // `handle` goes here, with the lock still held: the watch ends before anyone can start
  // a new one for the same game.
}

namespace {

using WatcherPtr = std::unique_ptr<platform::RecursiveWatcher>;

// Blocks: creating the watcher and watching a large tree walk the folder.
Result<WatcherPtr> open_watcher(rt::QueueSender<platform::WatchItem> tx, platform::AddWatchFn add_watch,
                                const std::filesystem::path& folder) {
  // A send after the loop has gone fails, and the item is dropped without a word.
  auto created = platform::RecursiveWatcher::create(
      [tx = std::move(tx)](platform::WatchItem item) { (void)tx.send(std::move(item)); },
      std::move(add_watch));
  if (!created) return std::move(created).take_error();
  WatcherPtr w = std::move(created).value();
  platform::WatcherConfig config;
  config.poll_interval = std::chrono::milliseconds(500);
  (void)w->configure(config);
  if (Status st = w->watch(folder); !st) return std::move(st).take_error();
  return w;
}

}  // namespace

rt::Task<Status> start_watcher(WatcherManager& manager, std::shared_ptr<EventSink> app,
                               std::string game_id, std::filesystem::path mirror_folder,
                               mirror::EngineKind kind, platform::AddWatchFn add_watch) {
  co_await stop_watcher(manager, game_id);

  std::pair<rt::QueueSender<platform::WatchItem>, rt::QueueReceiver<platform::WatchItem>> channel =
      rt::make_queue<platform::WatchItem>();
  // Built outside the co_await operand (g++ 12 destroys temporaries there twice).
  auto job = [tx = std::move(channel.first), add_watch = std::move(add_watch),
              folder = mirror_folder]() mutable {
    return open_watcher(std::move(tx), std::move(add_watch), folder);
  };
  Result<WatcherPtr> made = co_await rt::run_blocking(std::move(job));
  if (!made) co_return std::move(made).take_error();  // the receiver goes too: the channel closes

  std::pair<rt::CancelSender, rt::CancelReceiver> cancel = rt::make_cancel();
  rt::current_runtime().spawn(run_mirror_watcher(app, game_id, mirror_folder, kind,
                                                 std::move(channel.second), manager.known_hashes,
                                                 std::move(cancel.second)));

  WatcherHandle handle;
  handle.cancel.emplace(std::move(cancel.first));
  handle.watcher = std::move(made).value();
  {
    auto watchers = co_await manager.watchers.lock();
    // A concurrent start for the same game got here first: dropping its handle closes its
    // cancel signal and its channel, which ends its loop.
    WatcherHandle old = std::exchange((*watchers)[game_id], std::move(handle));
  }
  co_return Status{};
}

}  // namespace velmor::watcher
