#pragma once
// The shared objects a command's task may take, by the names the commands use for them.
// Created once at start-up and kept for the life of the process.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "commands/desktop.hpp"
#include "mirror/picked_folders.hpp"
#include "platform/desktop_services.hpp"
#include "runtime/event_sink.hpp"
#include "runtime/result.hpp"
#include "store/state_store.hpp"
#include "sync/sync_manager.hpp"
#include "watcher/watcher_manager.hpp"

namespace velmor::commands {

using FolderPicker = platform::FolderPicker;
using Launcher = platform::Launcher;

// The application handle of the commands: events, the folder dialog, process start and
// the desktop shell.
struct AppHandle {
  std::shared_ptr<EventSink> events;
  std::shared_ptr<FolderPicker> picker;
  std::shared_ptr<Launcher> launcher;
  std::shared_ptr<Desktop> desktop;
};

// A null member is a state that is not managed; the task that needs it is refused.
struct ManagedState {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<store::StateStore> store;
  std::shared_ptr<sync::SyncManager> syncMgr;
  std::shared_ptr<watcher::WatcherManager> watcherMgr;
  std::shared_ptr<mirror::PickedFolders> picked;
};

}  // namespace velmor::commands
