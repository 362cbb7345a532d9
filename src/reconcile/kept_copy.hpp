#pragma once
// Keeping the local version of a file aside, byte for byte, before a cloud change
// overwrites or deletes it: "<name>.local-<UTC stamp>", then "-2", "-3", ... while
// that name is taken.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace velmor::reconcile {

// "%Y%m%d-%H%M%S" in UTC, e.g. "20250314-091502".
std::string copy_stamp(std::chrono::system_clock::time_point t);

// Copies the file at `abs_path` beside itself and answers the copy's MirrorPath; the
// file itself is left as it is; `abs_path` is safe_join of `mirror_path` under the mirror
// folder, and a link is copied only while its target lies inside that folder. Error: "keep
// local copy of <mirror_path>: <OS text>" ("traversal rejected" for a link that leads out).
// Blocking. Each candidate name is claimed with O_CREAT|O_EXCL|O_NOFOLLOW, so two keeps
// at once never share a name and a link planted at a candidate is never written through;
// the bytes go to a temporary file that is then renamed onto the claimed name.
Result<std::string> keep_local_copy(const std::filesystem::path& abs_path, std::string_view mirror_path);
// The same at a given time.
Result<std::string> keep_local_copy_at(const std::filesystem::path& abs_path, std::string_view mirror_path,
                                       std::chrono::system_clock::time_point now);

}  // namespace velmor::reconcile
