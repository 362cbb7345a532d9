#include "commands/bodies.hpp"
#include "sync/protocol.hpp"
#include "sync/raw_upload.hpp"
#include "watcher/watcher_manager.hpp"

namespace velmor::commands {

rt::Task<Result<Json>> stop_sync(const Taken& t) {
  const std::string& game_id = t.text("gameId");
  co_await t.syncMgr().stop_session(game_id);
  co_await watcher::stop_watcher(t.watcherMgr(), game_id);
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
