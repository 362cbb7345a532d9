#pragma once
// What the command benches share: the managed state over a state store on disk, one game
// linked to a mirror folder, and a sink that drops events.
#include <memory>
#include <stdexcept>
#include <string>

#include "commands/dispatcher.hpp"

namespace velmor::bench {

class NullSink : public EventSink {
 public:
  void emit_all(std::string_view, std::string) override {}
  void emit_to(std::string_view, std::string_view, std::string) override {}
};

// Game "1" linked to `mirror`; the store is opened from XDG_DATA_HOME.
inline std::shared_ptr<commands::ManagedState> linked_game_state(const std::string& mirror) {
  auto state = std::make_shared<commands::ManagedState>();
  state->app = std::make_shared<commands::AppHandle>();
  state->app->events = std::make_shared<NullSink>();
  auto opened = store::open_state_store();
  if (!opened) throw std::runtime_error("state store: " + opened.error());
  state->store = *opened;
  state->syncMgr = sync::new_sync_manager(state->store);
  state->watcherMgr = watcher::new_watcher_manager();
  state->picked = std::make_shared<mirror::PickedFolders>();
  if (Status s = state->store->upsert_link("1", "Game", mirror); !s) throw std::runtime_error("link: " + s.error());
  return state;
}

}  // namespace velmor::bench
