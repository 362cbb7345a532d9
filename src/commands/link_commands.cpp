/*
 * Bodies that list, read, remove and create a game's link in the state store. `unlink_game` tears
 * things down in a fixed order: the sync session, its queued edits, its waiting downloads, its
 * watcher, and last the store rows. `link_game_to_folder` reads the workspace root setting and
 * checks it and the folder name, creates the folder, upserts the link, and answers the row read
 * back together with whether the folder was new.
 */
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "commands/bodies.hpp"
#include "log/log.hpp"
#include "mirror/fs_error.hpp"
#include "mirror/mirror_path.hpp"
#include "sync/download.hpp"
#include "watcher/watcher_manager.hpp"

namespace velmor::commands {

namespace fs = std::filesystem;

rt::Task<Result<Json>> list_synced_games(const Taken& t) {
  auto rows = t.store().list_links();
  if (!rows) co_return std::move(rows).take_error();
  Json out = Json::array();
  for (const auto& row : *rows) out.push_back(row);
  co_return out;
}

rt::Task<Result<Json>> get_game_link(const Taken& t) {
  auto row = t.store().get_link(t.text("gameId"));
  if (!row) co_return std::move(row).take_error();
  // An unknown game is answered as JSON null, not as an error.
  if (!*row) co_return Json(nullptr);
  co_return Json(**row);
}

rt::Task<Result<Json>> unlink_game(const Taken& t) {
  const std::string& game_id = t.text("gameId");
  // Its rows go below, so edits the store refused to keep go too.
  (void)co_await t.syncMgr().stop_session(game_id);
  t.syncMgr().drop_edits(game_id);
  sync::drop_waiting_downloads(game_id);
  co_await watcher::stop_watcher(t.watcherMgr(), game_id);
  if (Status s = t.store().delete_game_rows(game_id); !s) co_return std::move(s).take_error();
  co_return Json(nullptr);
}

rt::Task<Result<Json>> link_game_to_folder(const Taken& t) {
  const std::string& game_id = t.text("gameId");
  const std::string& name = t.text("engineGameName");
  store::StateStore& store = t.store();

  auto root_text = store.get_setting("workspace_root");
  if (!root_text) co_return std::move(root_text).take_error();
  // The outer result carries a store error; an empty inner optional means the setting was never
  // stored.
  if (!*root_text) co_return err("Workspace root is not configured; call set_workspace_root first");
  const fs::path root(**root_text);
  if (!root.is_absolute())
    co_return err("Stored workspace root " + **root_text + " is not an absolute path; please reset it");
  if (Status ok = mirror::validate_game_folder_name(name); !ok) co_return std::move(ok).take_error();

  const fs::path folder = root / name;
  struct stat st {};
  // True whenever `stat` fails before creation, for example when the folder did not exist; an
  // existing folder gives false.
  const bool created = ::stat(folder.c_str(), &st) != 0;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // `create_directories` reports an existing non-folder entry with this name as an error.
  if (ec) co_return err("Could not create mirror folder at " + folder.string() + ": " + mirror::os_error_text(ec.value()));

  if (Status s = store.upsert_link(game_id, name, folder); !s) co_return std::move(s).take_error();
  auto row = store.get_link(game_id);
  if (!row) co_return std::move(row).take_error();
  // The row was just upserted, so an empty read-back is turned into an error instead of a null
  // link.
  if (!*row) co_return err("Failed to read back link");
  log::info(kLogTarget, "[link_game_to_folder] game=" + game_id + " -> " + folder.string());
  Json out;
  out["link"] = **row;
  out["created"] = created;
  co_return out;
}

}  // namespace velmor::commands
