#pragma once
// The command bodies wired into the dispatcher's table.
#include "commands/dispatcher.hpp"

namespace velmor::commands {

inline constexpr std::string_view kLogTarget = "velmor::commands";

// Game links.
rt::Task<Result<Json>> list_synced_games(const Taken& t);
rt::Task<Result<Json>> get_game_link(const Taken& t);
rt::Task<Result<Json>> unlink_game(const Taken& t);
rt::Task<Result<Json>> link_game_to_folder(const Taken& t);

// Workspace root and folder picker.
rt::Task<Result<Json>> select_project_folder(const Taken& t);
rt::Task<Result<Json>> pick_workspace_folder(const Taken& t);
rt::Task<Result<Json>> set_workspace_root(const Taken& t);
rt::Task<Result<Json>> get_workspace_root(const Taken& t);
rt::Task<Result<Json>> default_workspace_root(const Taken& t);

// Local reads.
rt::Task<Result<Json>> read_local_file(const Taken& t);
rt::Task<Result<Json>> hash_local_mirror_file(const Taken& t);
rt::Task<Result<Json>> mark_known_hash(const Taken& t);

// Desktop shell.
rt::Task<Result<Json>> desktop_notify(const Taken& t);
rt::Task<Result<Json>> desktop_view_action(const Taken& t);
rt::Task<Result<Json>> desktop_open_external(const Taken& t);

// Sync start and stop, session requests.
rt::Task<Result<Json>> start_sync(const Taken& t);
rt::Task<Result<Json>> stop_sync(const Taken& t);
rt::Task<Result<Json>> update_sync_url(const Taken& t);
rt::Task<Result<Json>> request_file(const Taken& t);
rt::Task<Result<Json>> push_local_file_raw(const Taken& t);

// Reveal a mirror folder.
rt::Task<Result<Json>> reveal_local_folder(const Taken& t);

// Local edits.
rt::Task<Result<Json>> push_local_edit(const Taken& t);
rt::Task<Result<Json>> delete_local_file(const Taken& t);

// Mirror pass.
rt::Task<Result<Json>> mirror_file_action(const Taken& t);
rt::Task<Result<Json>> new_local_files(const Taken& t);
rt::Task<Result<Json>> delete_local_mirror_file(const Taken& t);

// Mirror write.
rt::Task<Result<Json>> write_local_mirror_file(const Taken& t);

// "utf-8" content as it is, "base64" content decoded; "invalid base64: {}" or
// "unknown encoding {}" otherwise.
Result<std::string> decode_content(const std::string& content, const std::string& encoding);

}  // namespace velmor::commands
