#pragma once
// The process-wide map of content hashes the program last wrote, uploaded, confirmed or
// reported for a mirror path. The watcher drops a change whose hash is the known one:
// that is how the program's own writes are told apart from the user's edits.
//
// Entries are keyed by (game id, MirrorPath) so that an edit in one game is never taken
// for the echo of another game's file at the same path. A caller that names no game
// (the web client's mark_known_hash) records a bare entry for the path, which stands for
// every game:
//   - recording a bare entry replaces every entry of that path, bare or per game, exactly
//     as one shared entry would be replaced;
//   - recording a per-game entry touches only that game's entry;
//   - a lookup for (game, path) answers the game's own entry when there is one, else the
//     bare entry. Since a bare record wipes the per-game ones, a game's own entry is
//     always the newer of the two, so the lookup answers the latest hash known for it;
//   - forgetting (game, path) removes the game's entry and the bare entry of the path.
// Paths are the text the caller was given, not normalised.
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "runtime/async_mutex.hpp"
#include "runtime/select.hpp"

namespace velmor::watcher {

class KnownHashes {
 public:
  rt::Task<void> record(std::string game_id, std::string path, std::string hash);
  rt::Task<void> record_bare(std::string path, std::string hash);
  rt::Task<void> forget(std::string game_id, std::string path);
  rt::Task<std::optional<std::string>> lookup(std::string game_id, std::string path);

 private:
  struct PathEntry {
    std::optional<std::string> bare;
    std::unordered_map<std::string, std::string> games;
  };
  using Map = std::unordered_map<std::string, PathEntry>;
  rt::AsyncLocked<Map> map_;
};

using KnownHashesRef = std::shared_ptr<KnownHashes>;

// The shapes the rest of the program calls. None can fail; each holds the lock for its
// one map step only.
rt::Task<void> record_known_hash(KnownHashes& known, std::string game_id, std::string path,
                                 std::string hash);
// For callers that name no game.
rt::Task<void> record_known_hash(KnownHashes& known, std::string path, std::string hash);
rt::Task<void> forget_known_hash(KnownHashes& known, std::string game_id, std::string path);
rt::Task<std::optional<std::string>> known_hash(KnownHashes& known, std::string game_id,
                                                std::string path);

}  // namespace velmor::watcher
