/*
 * Keeps, per path, one hash per game plus an optional bare hash that answers for every game
 * without its own. Each method takes the async lock for one map step only, and the free functions
 * just forward to the methods.
 */
#include "watcher/known_hashes.hpp"

#include <utility>

namespace velmor::watcher {

rt::Task<void> KnownHashes::record(std::string game_id, std::string path, std::string hash) {
  auto g = co_await map_.lock();
  (*g)[std::move(path)].games.insert_or_assign(std::move(game_id), std::move(hash));
}

rt::Task<void> KnownHashes::record_bare(std::string path, std::string hash) {
  auto g = co_await map_.lock();
  // operator[] makes the entry when missing; clearing the games lets the bare hash answer for all
  // of them.
  PathEntry& e = (*g)[std::move(path)];
  e.games.clear();
  e.bare = std::move(hash);
}

rt::Task<void> KnownHashes::forget(std::string game_id, std::string path) {
  auto g = co_await map_.lock();
  auto it = g->find(path);
  if (it == g->end()) co_return;
  it->second.games.erase(game_id);
  // The bare hash goes too, and the whole path entry once no game is left.
  it->second.bare.reset();
  if (it->second.games.empty()) g->erase(it);
}

rt::Task<std::optional<std::string>> KnownHashes::lookup(std::string game_id, std::string path) {
  auto g = co_await map_.lock();
  auto it = g->find(path);
  if (it == g->end()) co_return std::nullopt;
  // A game's own hash wins over the bare one.
  if (auto own = it->second.games.find(game_id); own != it->second.games.end()) co_return own->second;
  co_return it->second.bare;
}

rt::Task<void> record_known_hash(KnownHashes& known, std::string game_id, std::string path,
                                 std::string hash) {
  co_await known.record(std::move(game_id), std::move(path), std::move(hash));
}

rt::Task<void> record_known_hash(KnownHashes& known, std::string path, std::string hash) {
  co_await known.record_bare(std::move(path), std::move(hash));
}

rt::Task<void> forget_known_hash(KnownHashes& known, std::string game_id, std::string path) {
  co_await known.forget(std::move(game_id), std::move(path));
}

rt::Task<std::optional<std::string>> known_hash(KnownHashes& known, std::string game_id,
                                                std::string path) {
  co_return co_await known.lookup(std::move(game_id), std::move(path));
}

}  // namespace velmor::watcher
