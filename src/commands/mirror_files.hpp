#pragma once
// What the mirror-file commands share: finding a game's folder, and putting a file into it
// through a temporary file. Every writer holds sync::PathLocks::process() for the target
// around these calls.
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "store/state_store.hpp"

namespace velmor::commands {

// "Game {} is not linked".
std::string not_linked(std::string_view game_id);

// The game's mirror folder from its link.
Result<std::filesystem::path> mirror_root(store::StateStore& store, std::string_view game_id);
// The mirror folder joined safely with `path` (safe_join's refusal text unchanged).
Result<std::filesystem::path> mirror_target(store::StateStore& store, std::string_view game_id,
                                            std::string_view path);

// True when the real folder `dir` (for one not made yet, its real nearest ancestor) lies in
// the real mirror folder `root`: a folder link inside the mirror must not carry a write out.
bool real_folder_inside(const std::filesystem::path& root, const std::filesystem::path& dir);

inline constexpr std::string_view kOutsideMirror = "traversal rejected";

// Makes every missing folder up to the target's parent. Refused with "traversal rejected"
// when that parent lies outside the mirror; otherwise the OS text of a failure.
Status make_parent_folders(const std::filesystem::path& root, const std::filesystem::path& target);

// Writes `bytes` to the target's temporary file (opened without following a link, created
// or truncated) and renames it onto the target. Nothing is cleaned up after a failure.
Status write_through_temp(const std::filesystem::path& root, const std::filesystem::path& target,
                          std::string_view bytes);

}  // namespace velmor::commands
