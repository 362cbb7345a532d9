/*
 * Puts cloud content into one file of a game's local mirror. Protected paths and names the mirror
 * cannot hold are skipped and reported, and a path whose real folder leaves the mirror is an
 * error. Under the per-path lock, the known hash is recorded first. The write is skipped when the
 * disk already holds the cloud hash. Otherwise reconcile may keep a copy of the local file, the
 * content is decoded and written through a temporary file on the blocking pool, and the cloud hash
 * becomes the synced hash.
 */
#include <filesystem>

#include "commands/bodies.hpp"
#include "commands/mirror_files.hpp"
#include "mirror/base64.hpp"
#include "log/log.hpp"
#include "mirror/hashing.hpp"
#include "mirror/mirror_path.hpp"
#include "mirror/predicates.hpp"
#include "runtime/runtime.hpp"
#include "reconcile/reconcile.hpp"
#include "sync/download.hpp"
#include "sync/events.hpp"
#include "watcher/known_hashes.hpp"

namespace velmor::commands {

namespace fs = std::filesystem;

namespace {

// The answer to the caller: `wrote` says whether the file changed, and `skipped_reason` is null
// when it is given none.
Json write_outcome(bool wrote, const char* skipped_reason) {
  Json out;
  out["wrote"] = wrote;
  out["skipped_reason"] = skipped_reason ? Json(skipped_reason) : Json(nullptr);
  return out;
}

}  // namespace

// Base64 content is decoded and utf-8 text passes through unchanged; any other encoding name is an
// error.
Result<std::string> decode_content(const std::string& content, const std::string& encoding) {
  if (encoding == "base64") {
    auto bytes = mirror::base64_decode(content);
    if (!bytes) return err("invalid base64: " + bytes.error());
    return bytes;
  }
  if (encoding == "utf-8") return content;
  return err("unknown encoding " + encoding);
}

rt::Task<Result<Json>> write_local_mirror_file(const Taken& t) {
  const std::string& game_id = t.text("gameId");
  const std::string& path = t.text("path");
  const std::string& content_hash = t.text("contentHash");
  store::StateStore& store = t.store();

  const std::optional<mirror::EngineKind> kind = co_await t.syncMgr().session_engine_kind(game_id);
  if (mirror::is_protected_path(kind, path)) {
    log::warn(kLogTarget, "[mirror] refusing protected-path write: " + path);
    co_return write_outcome(false, "protected_path");
  }

  auto root = co_await mirror_root(store, game_id);
  if (!root) co_return std::move(root).take_error();
  // Names safe_join rejects as unsupported are a soft skip reported to the caller; any other join
  // failure is returned as an error.
  auto joined = mirror::safe_join(*root, path);
  if (!joined) {
    if (joined.error().starts_with(mirror::kUnsupportedName)) {
      log::warn(kLogTarget, "[mirror] skipping " + path + ": " + joined.error());
      co_return write_outcome(false, "unsupported_name");
    }
    co_return std::move(joined).take_error();
  }
  const fs::path target = std::move(joined).value();
  // The file, its manifest row and its known hash under one name; the event keeps `path`.
  const mirror::MirrorPath rel = mirror::canonical_mirror_path(path);
  // A folder link inside the mirror must not let the hash check, the kept copy or the
  // write reach a file elsewhere.
  if (!parent_inside(*root, rel)) co_return err(std::string(kOutsideMirror));

  // Every writer of this file waits here; held until the file is in place.
  sync::PathLocks::Guard path_lock = co_await sync::PathLocks::process().lock(target);

  // Recorded before the hash check, so the cloud hash is known even when the write is then skipped
  // as a match.
  co_await watcher::record_known_hash(*t.watcherMgr().known_hashes, game_id, rel, content_hash);

  auto hash_job = [r = *root, rel] { return mirror::hash_mirror_file_blocking(r, rel); };
  mirror::MirrorFileHash local = co_await rt::run_blocking(std::move(hash_job));
  if (local.outside) co_return err(std::string(kOutsideMirror));
  // The disk already matches the cloud, so only the synced hash is brought up to date and nothing
  // is written; a store failure here is ignored.
  if (local.hash && *local.hash == content_hash) {
    (void)co_await store.put_synced_hash_async(game_id, rel, content_hash);
    co_return write_outcome(false, "hash_match");
  }

  // The last synced hash lets reconcile tell a local edit from a file still as it was last synced.
  auto last = co_await store.get_synced_hash_async(game_id, rel);
  if (!last) co_return std::move(last).take_error();

  std::optional<std::string> cloud = content_hash;
  // Reconcile gets the local target, the last synced hash and the cloud hash; when it returns a
  // kept copy, an event reports it under the request's own path.
  auto kept = co_await reconcile::reconcile_one_file(kind, rel, target, *last, cloud);
  if (!kept) co_return std::move(kept).take_error();
  if (*kept) sync::emit_kept_local_copy(t.events(), game_id, path, **kept);

  // Content is decoded only after reconcile, so bad content is found after a copy may already have
  // been kept.
  auto bytes = decode_content(t.text("content"), t.text("encoding"));
  if (!bytes) co_return std::move(bytes).take_error();
  // On the blocking pool: the write waits for the disk. It makes the missing folders first.
  auto write_job = [r = *root, rel, b = std::move(bytes).value()] { return write_through_temp(r, rel, b); };
  if (Status wrote = co_await rt::run_blocking(std::move(write_job)); !wrote) co_return std::move(wrote).take_error();

  (void)co_await store.put_synced_hash_async(game_id, rel, content_hash);
  // Reached only after write_through_temp succeeded; the synced hash is stored as the cloud hash,
  // and a store failure is ignored.
  co_return write_outcome(true, nullptr);
}

}  // namespace velmor::commands
