#pragma once
// What the mirror-file commands share: finding a game's folder, and putting a file into it
// through a temporary file. Every writer holds sync::PathLocks::process() for the target
// around these calls.
#include <filesystem>
#include <string>
#include <string_view>

#include "mirror/mirror_open.hpp"
#include "runtime/result.hpp"
#include "runtime/select.hpp"
#include "store/state_store.hpp"

namespace velmor::commands {

// "Game {} is not linked".
std::string not_linked(std::string_view game_id);

// The game's mirror folder from its link.
rt::Task<Result<std::filesystem::path>> mirror_root(store::StateStore& store, std::string game_id);

using mirror::kOutsideMirror;

// False when the real folder holding `rel` lies outside the real mirror folder `root` (a
// folder link inside the mirror must not carry a write out); a folder not made yet counts
// as inside, since it will be made there.
bool parent_inside(const std::filesystem::path& root, std::string_view rel);

// Makes every missing folder up to the parent of `rel`. Refused with "traversal rejected"
// when that parent lies outside the mirror; otherwise the OS text of a failure.
Status make_parent_folders(const std::filesystem::path& root, std::string_view rel);

// Writes `bytes` to the temporary file beside `rel` (opened without following a link,
// created or truncated), makes it durable and renames it onto `rel`; missing folders are
// made first. A failure removes the temporary file.
Status write_through_temp(const std::filesystem::path& root, std::string_view rel, std::string_view bytes);

// Removes the entry `rel` (a link there is removed, not followed); nothing to do when it is
// missing. Refused with "traversal rejected" when its folder lies outside the mirror and the
// entry `target` (safe_join of `rel`) exists.
Status remove_mirror_entry(const std::filesystem::path& root, std::string_view rel,
                           const std::filesystem::path& target);
// What remove_mirror_entry would refuse before it removes anything: "traversal rejected"
// for an existing entry whose folder lies outside the mirror.
Status check_mirror_entry(const std::filesystem::path& root, std::string_view rel,
                          const std::filesystem::path& target);

}  // namespace velmor::commands
