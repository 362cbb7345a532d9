#pragma once
// Mirror paths: "/"-separated texts relative to a game's mirror folder, checked
// so that nothing from the web client or the service can leave the folder or name
// a file that Windows cannot hold.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace velmor::mirror {

using MirrorPath = std::string;

inline constexpr std::string_view kUnsupportedName = "unsupported_name";

// The root followed by the path's names; lexical, nothing is looked up on disk.
Result<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view rel);

// The one form a file is written and recorded under (the manifest, the known hashes): the
// names safe_join appends, joined with "/", so "a//b/./c.gd" and "a/b/c.gd" name one file.
// Lexical, and nothing is checked; events and messages keep the text the peer gave.
MirrorPath canonical_mirror_path(std::string_view rel);

// One file or folder name against the Windows naming rules.
Status validate_segment(std::string_view segment);

// The engine game name that becomes a game's folder under the workspace root.
Status validate_game_folder_name(std::string_view name);

// A name between double quotes with escapes, as the folder-name refusals show it.
std::string quote_name(std::string_view name);

// The MirrorPath of an absolute path under the mirror root, or none (the root
// itself, a path outside it, a name that is not valid UTF-8).
std::optional<MirrorPath> relative_mirror_path(const std::filesystem::path& root,
                                               const std::filesystem::path& path);

// "\\?\UNC\s\x" -> "\\s\x", "\\?\C:\x" -> "C:\x"; anything else unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// The names of a relative path joined with "/"; none at a root, prefix, "..",
// a name that is not valid UTF-8, or when there is no name at all.
std::optional<std::string> join_normal_components(const std::filesystem::path& rel);

// The canonical form of the path, or of its nearest existing ancestor with the
// remaining names appended; the path unchanged when no ancestor exists.
std::filesystem::path canonicalize_lenient(const std::filesystem::path& path);

// True for content holding a zero byte or not valid UTF-8 (a character cut off at
// the end of the window included).
bool is_binary_content(std::string_view bytes);

}  // namespace velmor::mirror
