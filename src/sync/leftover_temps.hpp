#pragma once
// Temporary files that a killed process left in a mirror folder are removed once per game
// per run of the program, in the background, when the game's sync first starts. Only
// regular files whose names are ones this program gives its temporary files are removed,
// no link is followed on the way, and a temporary file whose target a writer holds (the
// path lock) is left to that writer. A kept copy's temporary file, whose name does not
// tell its target, is removed only when it is older than this run.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::sync {

// The name of the file whose temporary file is `name` ("hero.png" for
// "hero.png.sync.tmp", "Makefile" for "Makefile..sync.tmp"); none when no valid mirror
// name has a temporary file of that name.
std::optional<std::string> temp_target_name(std::string_view name);

// Removes the leftover temporary files under `mirror_root` now (blocking); gives how many.
std::size_t remove_leftover_temps(const std::filesystem::path& mirror_root);

// The first call for a game in this process starts remove_leftover_temps as a task of
// its own on the current runtime; later calls for that game do nothing.
void sweep_leftover_temps_once(const std::string& game_id, std::filesystem::path mirror_root);

}  // namespace velmor::sync
