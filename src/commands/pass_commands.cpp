/*
 * Answers one game's sync pass about its mirror: what to do with a single file given its cloud
 * hash, which local files the cloud lacks, and removing a file the cloud no longer has. Each
 * command finds the mirror folder from the game's link and compares local, last-synced and cloud
 * hashes held in the state store. On a game's first pass the listing records untracked files as
 * synced instead of reporting them. The delete runs under the same per-path lock as the mirror
 * write.
 */
#include <filesystem>
#include <unordered_set>
#include <utility>

#include "commands/bodies.hpp"
#include "commands/mirror_files.hpp"
#include "log/log.hpp"
#include "mirror/fs_error.hpp"
#include "mirror/hashing.hpp"
#include "mirror/mirror_path.hpp"
#include "mirror/predicates.hpp"
#include "mirror/workspace.hpp"
#include "reconcile/reconcile.hpp"
#include "runtime/runtime.hpp"
#include "sync/download.hpp"
#include "sync/events.hpp"
#include "watcher/known_hashes.hpp"

namespace velmor::commands {

namespace fs = std::filesystem;

namespace {

// The most new files one listing reports; the rest wait for a later open.
constexpr std::size_t kNewFilesLimit = 2000;
// Manifest rows a first pass writes together.
constexpr std::size_t kAdoptRows = 1000;

// local_size is null when no regular file is on disk.
Json action_result(const char* action, std::optional<std::uint64_t> size) {
  Json out;
  out["action"] = action;
  out["local_size"] = size ? Json(*size) : Json(nullptr);
  return out;
}

}  // namespace

// Chooses from three hashes: no local file downloads; local equal to cloud is in sync and
// refreshes the known and synced hashes; no synced hash, or local unchanged since the last sync,
// downloads; a local edit over an unchanged cloud uploads when the path is syncable.
rt::Task<Result<Json>> mirror_file_action(const Taken& t) {
  const std::string& game_id = t.text("gameId");
  const std::string& path = t.text("path");
  const std::string& cloud = t.text("cloudHash");
  auto root = co_await mirror_root(t.store(), game_id);
  if (!root) co_return std::move(root).take_error();
  auto joined = mirror::safe_join(*root, path);
  // A path safe_join refuses is answered with download rather than with an error.
  if (!joined) co_return action_result("download", std::nullopt);
  const fs::path target = std::move(joined).value();
  const mirror::MirrorPath rel = mirror::canonical_mirror_path(path);

  auto hash_job = [r = *root, rel] { return mirror::hash_mirror_file_blocking(r, rel); };
  mirror::MirrorFileHash hashed = co_await rt::run_blocking(std::move(hash_job));
  if (hashed.outside) co_return err(std::string(kOutsideMirror));
  std::optional<std::string> local;
  std::optional<std::uint64_t> size;
  // Only a regular file gives a local hash and size; anything else counts as having no local copy.
  if (hashed.regular) {
    if (!hashed.hash) co_return err("hash_file " + target.string() + ": " + hashed.hash.error());
    local = std::move(hashed.hash).value();
    size = static_cast<std::uint64_t>(hashed.st.st_size);
  }
  auto last = co_await t.store().get_synced_hash_async(game_id, rel);
  if (!last) co_return std::move(last).take_error();
  const std::optional<mirror::EngineKind> kind = co_await t.syncMgr().session_engine_kind(game_id);
  const bool syncable = mirror::is_syncable_path(kind, path);

  if (!local) co_return action_result("download", size);
  if (*local == cloud) {
    co_await watcher::record_known_hash(*t.watcherMgr().known_hashes, game_id, rel, cloud);
    if (Status s = co_await t.store().put_synced_hash_async(game_id, rel, cloud); !s) co_return std::move(s).take_error();
    co_return action_result("in_sync", size);
  }
  // For example local a, last a, cloud b: only the cloud moved, so download.
  if (!*last || *local == **last) co_return action_result("download", size);
  // Local b, last a, cloud a: only the local copy changed, so it goes up unless the path is not
  // syncable.
  if (**last == cloud) co_return action_result(syncable ? "upload" : "download", size);
  // Local, last and cloud all differ: both sides changed, and download is the answer.
  co_return action_result("download", size);
}

// Lists walked files that are not among cloudPaths and have no synced hash. When the game has no
// synced rows at all, this is a first pass: such files are hashed and recorded as synced in
// batches instead, so the returned list stays empty.
rt::Task<Result<Json>> new_local_files(const Taken& t) {
  const std::string& game_id = t.text("gameId");
  store::StateStore& store = t.store();
  auto root = co_await mirror_root(store, game_id);
  if (!root) co_return std::move(root).take_error();
  const std::optional<mirror::EngineKind> kind = co_await t.syncMgr().session_engine_kind(game_id);
  // A set, so each walked file is checked against cloudPaths in constant time.
  const std::unordered_set<std::string> cloud(t.text_list("cloudPaths").begin(), t.text_list("cloudPaths").end());
  auto count = co_await store.count_synced_files_async(game_id);
  if (!count) co_return std::move(count).take_error();
  const bool first_pass = *count == 0;

  const fs::path folder = *root;
  auto walk = [folder, kind]() { return mirror::walk_local_files(folder, kind); };
  std::vector<mirror::LocalFileEntry> files;
  // The walk runs on the blocking pool; any exception it throws becomes an error result.
  try {
    files = co_await rt::run_blocking(std::move(walk));
  } catch (const std::exception& e) {
    co_return err(std::string("walk of the mirror folder failed: ") + e.what());
  }

  // A first pass adopts its files in writes of many rows, not one commit per file; rows
  // written before a failure stay, as they would one by one.
  std::vector<std::pair<std::string, std::string>> adopted;
  Json out = Json::array();
  for (const auto& f : files) {
    if (cloud.contains(f.rel_path)) continue;
    auto last = co_await store.get_synced_hash_async(game_id, f.rel_path);
    if (!last) {
      // Rows gathered so far are written before the error returns, and a failure of that write is
      // ignored.
      if (!adopted.empty()) (void)co_await store.put_synced_hashes_async(game_id, std::move(adopted));
      co_return std::move(last).take_error();
    }
    if (*last) continue;
    if (first_pass) {
      Result<std::string> h = co_await mirror::hash_file(fs::path(f.abs_path));
      // A file that cannot be hashed is neither adopted nor reported.
      if (!h) continue;
      adopted.emplace_back(f.rel_path, std::move(h).value());
      // With kAdoptRows at 1000, the 1000th gathered row triggers a write, and std::exchange
      // leaves an empty batch for the next rows.
      if (adopted.size() < kAdoptRows) continue;
      if (Status s = co_await store.put_synced_hashes_async(game_id, std::exchange(adopted, {})); !s)
        co_return std::move(s).take_error();
      continue;
    }
    // Checked before adding, so at most kNewFilesLimit entries are returned; the warning and break
    // come on the first new file past that count.
    if (out.size() >= kNewFilesLimit) {
      log::warn("velmor::reconcile", "[mirror] more than " + std::to_string(kNewFilesLimit) +
                                         " new local files in game=" + game_id + "; the rest wait for the next open");
      break;
    }
    Json entry;
    entry["path"] = f.rel_path;
    entry["size"] = f.size;
    out.push_back(std::move(entry));
  }
  // Writes the last, partial batch of a first pass.
  if (!adopted.empty()) {
    if (Status s = co_await store.put_synced_hashes_async(game_id, std::move(adopted)); !s)
      co_return std::move(s).take_error();
  }
  co_return out;
}

// Removes a mirror file the cloud no longer has. Protected paths and unsupported names are
// answered with null and leave the disk alone. Under the path lock, reconcile gets no cloud hash
// and may keep a local copy. The known hash and the synced row are dropped before the entry itself
// is removed.
rt::Task<Result<Json>> delete_local_mirror_file(const Taken& t) {
  const std::string& game_id = t.text("gameId");
  const std::string& path = t.text("path");
  const std::optional<mirror::EngineKind> kind = co_await t.syncMgr().session_engine_kind(game_id);
  if (mirror::is_protected_path(kind, path)) {
    log::warn(kLogTarget, "[mirror] refusing protected-path delete: " + path);
    co_return Json(nullptr);
  }
  auto root = co_await mirror_root(t.store(), game_id);
  if (!root) co_return std::move(root).take_error();
  auto joined = mirror::safe_join(*root, path);
  if (!joined) {
    if (joined.error().starts_with(mirror::kUnsupportedName)) co_return Json(nullptr);
    co_return std::move(joined).take_error();
  }
  const fs::path target = std::move(joined).value();
  const mirror::MirrorPath rel = mirror::canonical_mirror_path(path);
  if (!parent_inside(*root, rel)) co_return err(std::string(kOutsideMirror));

  sync::PathLocks::Guard path_lock = co_await sync::PathLocks::process().lock(target);
  auto last = co_await t.store().get_synced_hash_async(game_id, rel);
  if (!last) co_return std::move(last).take_error();
  // No cloud hash is passed, since the cloud side has no file.
  auto kept = co_await reconcile::reconcile_one_file(kind, rel, target, *last, std::nullopt);
  if (!kept) co_return std::move(kept).take_error();
  if (*kept) sync::emit_kept_local_copy(t.events(), game_id, path, **kept);
  co_await watcher::forget_known_hash(*t.watcherMgr().known_hashes, game_id, rel);
  (void)co_await t.store().drop_synced_hash_async(game_id, rel);
  if (Status removed = remove_mirror_entry(*root, rel, target); !removed) co_return std::move(removed).take_error();
  co_return Json(nullptr);
}

}  // namespace velmor::commands
