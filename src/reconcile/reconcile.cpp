#include "reconcile/reconcile.hpp"

#include <sys/stat.h>

#include <utility>

#include "mirror/hashing.hpp"
#include "mirror/mirror_open.hpp"
#include "mirror/predicates.hpp"
#include "runtime/runtime.hpp"

namespace velmor::reconcile {

namespace {

Result<std::optional<std::string>> keep(const std::filesystem::path& abs_path, const std::string& path) {
  Result<std::string> kept = keep_local_copy(abs_path, path);
  if (!kept.ok()) return std::move(kept).take_error();
  return std::optional<std::string>(std::move(*kept));
}

}  // namespace

rt::Task<Result<std::optional<std::string>>> reconcile_one_file(std::optional<mirror::EngineKind> kind,
                                                               std::string path, std::filesystem::path abs_path,
                                                               std::optional<std::string> last_synced_hash,
                                                               std::optional<std::string> cloud_hash) {
  // Read through the mirror's own folders only: what a link out of it names is no file of
  // the mirror, so it is neither hashed nor kept (the caller's write refuses or replaces the link).
  auto look = [root = mirror::mirror_root_of(abs_path, path), path] {
    return mirror::hash_mirror_file_blocking(root, path);
  };
  mirror::MirrorFileHash local = co_await rt::run_blocking(std::move(look));
  if (local.outside || !local.regular) co_return Result<std::optional<std::string>>(std::nullopt);
  if (!local.hash.ok()) co_return keep(abs_path, path);

  std::optional<std::string_view> last, cloud;
  if (last_synced_hash) last = *last_synced_hash;
  if (cloud_hash) cloud = *cloud_hash;
  if (!mirror::should_keep_local_copy(kind, path, *local.hash, last, cloud))
    co_return Result<std::optional<std::string>>(std::nullopt);
  co_return keep(abs_path, path);
}

}  // namespace velmor::reconcile
