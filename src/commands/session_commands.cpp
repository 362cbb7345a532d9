#include "commands/bodies.hpp"
#include "log/log.hpp"
#include "mirror/rules.hpp"
#include "runtime/ascii.hpp"
#include "sync/download.hpp"
#include "sync/leftover_temps.hpp"
#include "sync/protocol.hpp"
#include "sync/raw_upload.hpp"
#include "sync/session_loop.hpp"
#include "watcher/watcher_manager.hpp"

namespace velmor::commands {

namespace {

// Web for "web" in any ASCII letter case; any other text, or none, is Godot.
mirror::EngineKind engine_kind_of(const std::optional<std::string>& text) {
  return text && ascii_iequals(*text, "web") ? mirror::EngineKind::Web : mirror::EngineKind::Godot;
}

}  // namespace

// The session first, then the watcher; a folder that cannot be watched fails the call
// but leaves the new session running.
rt::Task<Result<Json>> start_sync(const Taken& t) {
  const std::string& game_id = t.text("gameId");
  const mirror::EngineKind kind = engine_kind_of(t.opt_text("engineKind"));
  log::info(kLogTarget, "[start_sync] game=" + game_id + " engine=" + std::string(mirror::engine_kind_name(kind)));

  auto found = t.store().get_link(game_id);
  if (!found) co_return std::move(found).take_error();
  if (!*found) {
    std::string text = "Game " + game_id + " is not linked to a local folder";
    log::warn(kLogTarget, "[start_sync] " + text);
    co_return err(std::move(text));
  }
  const store::LinkRow link = std::move(**found);
  log::info(kLogTarget, "[start_sync] starting sync session for game=" + game_id +
                            " engine_name=" + link.engine_game_name + " local_path=" + link.local_path);

  sync::sweep_leftover_temps_once(game_id, link.local_path);
  watcher::WatcherManager& watchers = t.watcherMgr();
  Status replaced = co_await sync::start_session(t.syncMgr(), t.events(), game_id, link.engine_game_name,
                                                link.local_path, watchers.known_hashes, t.text("wsUrl"), kind);
  Status watched = co_await watcher::start_watcher(watchers, t.app().events, game_id, link.local_path, kind);
  if (!watched) co_return std::move(watched).take_error();
  // Started all the same; the old session's edits the store refused go out with this one.
  if (!replaced) co_return std::move(replaced).take_error();
  co_return Json(nullptr);
}

// Stops both whatever happens; the edits the store refused to keep are held for the
// game's next start, and the answer says how many.
rt::Task<Result<Json>> stop_sync(const Taken& t) {
  const std::string& game_id = t.text("gameId");
  Status stopped = co_await t.syncMgr().stop_session(game_id);
  sync::drop_waiting_downloads(game_id);
  co_await watcher::stop_watcher(t.watcherMgr(), game_id);
  if (!stopped) co_return std::move(stopped).take_error();
  co_return Json(nullptr);
}

rt::Task<Result<Json>> update_sync_url(const Taken& t) {
  Status s = co_await t.syncMgr().update_session_url(t.text("gameId"), t.text("wsUrl"));
  if (!s) co_return std::move(s).take_error();
  co_return Json(nullptr);
}

rt::Task<Result<Json>> request_file(const Taken& t) {
  // The path is the server's to judge; it is passed on unchecked.
  sync::ClientMessage message = sync::GetFile{t.text("requestId"), t.text("path")};
  Status s = co_await t.syncMgr().send_to_session(t.text("gameId"), std::move(message));
  if (!s) co_return std::move(s).take_error();
  co_return Json(nullptr);
}

rt::Task<Result<Json>> push_local_file_raw(const Taken& t) {
  Result<std::string> hash = co_await sync::push_local_file_raw(t.store(), t.syncMgr(), t.text("gameId"),
                                                                t.text("path"), t.opt_text("expectedHash"));
  if (!hash) co_return std::move(hash).take_error();
  co_return Json(*hash);
}

}  // namespace velmor::commands
