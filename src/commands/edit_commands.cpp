/*
 * Bodies for the two commands that change a mirrored file and then tell the game's sync session
 * about it. `push_local_edit` refuses engine-owned paths and resolves the mirror root from the
 * store. Under the per-path lock it writes the decoded content through a temporary file and hashes
 * what is on disk. It then records that hash with the watcher and sends or queues a `PutFile`.
 * `delete_local_file` forgets the known hash, then under the same lock queues a held `DeleteFile`,
 * removes the entry, and releases or withdraws the held message depending on the outcome.
 */
#include <filesystem>

#include "commands/bodies.hpp"
#include "commands/mirror_files.hpp"
#include "mirror/base64.hpp"
#include "mirror/fs_error.hpp"
#include "mirror/hashing.hpp"
#include "mirror/mirror_path.hpp"
#include "mirror/predicates.hpp"
#include "mirror/rules.hpp"
#include "runtime/runtime.hpp"
#include "sync/download.hpp"
#include "sync/protocol.hpp"
#include "watcher/known_hashes.hpp"

namespace velmor::commands {

namespace fs = std::filesystem;

rt::Task<Result<Json>> push_local_edit(const Taken& t) {
  const std::string& game_id = t.text("gameId");
  const std::string& path = t.text("path");
  const std::string& encoding = t.text("encoding");
  // Checked before any await, so a bad encoding is refused before the session lookup or the store
  // read. `decode_content` is later called only with these two values.
  if (encoding != "base64" && encoding != "utf-8") co_return err("encoding must be utf-8 or base64");
  const bool base64 = encoding == "base64";

  const std::optional<mirror::EngineKind> kind = co_await t.syncMgr().session_engine_kind(game_id);
  if (mirror::is_readonly_path(kind, path)) co_return err(path + " is engine-owned (sync-readonly)");

  auto root = co_await mirror_root(t.store(), game_id);
  if (!root) co_return std::move(root).take_error();
  auto joined = mirror::safe_join(*root, path);
  if (!joined) co_return std::move(joined).take_error();
  const fs::path target = std::move(joined).value();
  // The file and its known hash under one name; the message keeps `path`.
  const mirror::MirrorPath rel = mirror::canonical_mirror_path(path);

  std::string hash;
  std::string content;
  {
    // Held across folder creation, write and hash. Another holder of this path's lock cannot write
    // between the write and the hash, so the recorded hash is the hash of these bytes.
    sync::PathLocks::Guard path_lock = co_await sync::PathLocks::process().lock(target);
    if (Status made = make_parent_folders(*root, rel); !made) co_return std::move(made).take_error();
    auto bytes = decode_content(t.text("content"), encoding);
    if (!bytes) co_return std::move(bytes).take_error();
    // The limit applies to the decoded size, not to the text sent. For example, 4 base64
    // characters decode to 3 bytes.
    if (bytes->size() > mirror::sync_rules().inline_max_bytes) co_return err("file_too_large");
    // Base64 content is encoded again from the decoded bytes; utf-8 content is sent exactly as
    // given.
    content = base64 ? mirror::base64_encode(*bytes) : t.text("content");
    // On the blocking pool: the write waits for the disk.
    auto write_job = [r = *root, rel, b = std::move(bytes).value()] { return write_through_temp(r, rel, b); };
    if (Status wrote = co_await rt::run_blocking(std::move(write_job)); !wrote) co_return std::move(wrote).take_error();
    auto hash_job = [r = *root, rel] { return mirror::hash_mirror_file_blocking(r, rel); };
    // The hash is read back from disk, not computed from the buffer. `outside` means the written
    // file resolves outside the mirror.
    mirror::MirrorFileHash written = co_await rt::run_blocking(std::move(hash_job));
    if (written.outside) co_return err(std::string(kOutsideMirror));
    if (!written.hash) co_return std::move(written.hash).take_error();
    hash = std::move(written.hash).value();
  }
  // Recorded under the canonical `rel` after the lock is released but before sending. The message
  // itself carries `path` as the caller gave it.
  co_await watcher::record_known_hash(*t.watcherMgr().known_hashes, game_id, rel, hash);

  sync::ClientMessage message = sync::PutFile{t.text("requestId"), path, std::move(content),
                                              base64 ? sync::Encoding::Base64 : sync::Encoding::Utf8,
                                              t.opt_text("expectedHash")};
  Status sent = co_await t.syncMgr().send_or_enqueue(game_id, std::move(message));
  // A failed send leaves the new file and its recorded hash in place.
  if (!sent) co_return std::move(sent).take_error();
  co_return Json(nullptr);
}

rt::Task<Result<Json>> delete_local_file(const Taken& t) {
  const std::string& game_id = t.text("gameId");
  const std::string& path = t.text("path");
  auto root = co_await mirror_root(t.store(), game_id);
  if (!root) co_return std::move(root).take_error();
  auto joined = mirror::safe_join(*root, path);
  if (!joined) co_return std::move(joined).take_error();
  const fs::path target = std::move(joined).value();
  const mirror::MirrorPath rel = mirror::canonical_mirror_path(path);

  // Forgotten before the lock is taken, and it stays forgotten even when a later step fails.
  co_await watcher::forget_known_hash(*t.watcherMgr().known_hashes, game_id, rel);
  {
    sync::PathLocks::Guard path_lock = co_await sync::PathLocks::process().lock(target);
    // A path through a link out of the mirror is refused before a row is written: a
    // withdrawn row would otherwise linger until the chores delete it.
    if (Status inside = check_mirror_entry(*root, rel, target); !inside) co_return std::move(inside).take_error();
    // The deletion's row commits before the file goes, so a kill at any moment leaves the
    // file or the deletion; it is sent only once the file is gone.
    sync::ClientMessage message = sync::DeleteFile{t.text("requestId"), path, t.opt_text("expectedHash")};
    auto held = co_await t.syncMgr().enqueue_held(game_id, std::move(message));
    if (!held) co_return std::move(held).take_error();
    (void)t.store().drop_synced_hash(game_id, rel);
    if (Status removed = remove_mirror_entry(*root, rel, target); !removed) {
      // The queued deletion is taken back, so a file that is still there is not reported as
      // deleted.
      held->withdraw();
      co_return std::move(removed).take_error();
    }
    held->release();
  }
  co_return Json(nullptr);
}

}  // namespace velmor::commands
