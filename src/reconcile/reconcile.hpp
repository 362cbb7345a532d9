#pragma once
// The step that runs right before a cloud version is written over a local file, or a
// local file is deleted on the cloud's behalf: a local version the cloud has never seen
// is kept aside first.
#include <filesystem>
#include <optional>
#include <string>

#include "mirror/rules.hpp"
#include "reconcile/kept_copy.hpp"
#include "runtime/result.hpp"
#include "runtime/select.hpp"

namespace velmor::reconcile {

// `abs_path` is safe_join of `path` under the mirror folder. None when no regular file of
// the mirror stands there (links followed while they stay inside) or the local copy may
// go without a trace: it is read-only, an ".import" file, already the cloud's content or
// unchanged since the last sync. Otherwise the MirrorPath of the kept copy, or the error
// of keep_local_copy. A file that cannot be hashed is kept at once.
rt::Task<Result<std::optional<std::string>>> reconcile_one_file(std::optional<mirror::EngineKind> kind,
                                                               std::string path, std::filesystem::path abs_path,
                                                               std::optional<std::string> last_synced_hash,
                                                               std::optional<std::string> cloud_hash);

}  // namespace velmor::reconcile
