#pragma once
// The registry of running folder watchers, one per game whose sync is started, and the
// process-wide known-hash map they share with the sync sessions.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "mirror/rules.hpp"
#include "platform/folder_watcher.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/cancel.hpp"
#include "runtime/event_sink.hpp"
#include "runtime/result.hpp"
#include "watcher/known_hashes.hpp"

namespace velmor::watcher {

inline constexpr const char* kLogTarget = "velmor::watcher";

struct WatcherHandle {
  // Present until stop_watcher takes and fires it.
  std::optional<rt::CancelSender> cancel;
  // Dropping it ends the kernel watch, the watcher's thread and its end of the channel.
  std::unique_ptr<platform::RecursiveWatcher> watcher;
};

struct WatcherManager {
  rt::AsyncLocked<std::unordered_map<std::string, WatcherHandle>> watchers;
  KnownHashesRef known_hashes;
};

using WatcherManagerRef = std::shared_ptr<WatcherManager>;

WatcherManagerRef new_watcher_manager();

// Removes the game's handle, fires its cancel signal and drops its folder watcher. A game
// without a handle is left alone.
rt::Task<void> stop_watcher(WatcherManager& manager, std::string game_id);

// Stops any watcher of the game, watches `mirror_folder` recursively and starts the
// game's loop on the current runtime. The error is the folder watcher's own description.
// `add_watch` replaces the inotify call (tests inject failures through it).
rt::Task<Status> start_watcher(WatcherManager& manager, std::shared_ptr<EventSink> app,
                               std::string game_id, std::filesystem::path mirror_folder,
                               mirror::EngineKind kind, platform::AddWatchFn add_watch = {});

}  // namespace velmor::watcher
