#pragma once
// Tests of a path relative to a game's mirror folder against the sync rules. An
// absent kind (the game has no registered session) selects the union of both
// documents. Pure functions: no failure, no file system.
#include <optional>
#include <string_view>

#include "mirror/rules.hpp"

namespace velmor::mirror {

bool is_readonly_path(std::optional<EngineKind> kind, std::string_view path);
bool is_readonly_path_for_engine(EngineKind kind, std::string_view path);

bool is_protected_path(std::optional<EngineKind> kind, std::string_view path);
bool is_protected_path_for_engine(EngineKind kind, std::string_view path);

bool is_allowed_file(EngineKind kind, std::string_view path);

bool is_syncable_path(std::optional<EngineKind> kind, std::string_view path);

// Asked before a cloud write or delete lands on an existing local file. Hashes are
// content hashes; an absent one counts as different.
bool should_keep_local_copy(std::optional<EngineKind> kind, std::string_view path,
                            std::string_view local_hash,
                            std::optional<std::string_view> last_synced_hash,
                            std::optional<std::string_view> cloud_hash);

// The read-only rule over a given set of entries (already without trailing "/"):
// the first name decides, and entries holding "/" also match the joined names.
bool readonly_by_prefixes(const StringSet& prefixes, std::string_view path);

// Lower-casing by the full Unicode rules, as the allow-lists use it.
std::string unicode_lower(std::string_view text);

}  // namespace velmor::mirror
