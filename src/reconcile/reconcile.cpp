#include "reconcile/reconcile.hpp"

#include <sys/stat.h>

#include <utility>

#include "mirror/hashing.hpp"
#include "mirror/predicates.hpp"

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
  struct stat st{};
  if (::stat(abs_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    co_return Result<std::optional<std::string>>(std::nullopt);

  Result<std::string> local = co_await mirror::hash_file(abs_path);
  if (!local.ok()) co_return keep(abs_path, path);

  std::optional<std::string_view> last, cloud;
  if (last_synced_hash) last = *last_synced_hash;
  if (cloud_hash) cloud = *cloud_hash;
  if (!mirror::should_keep_local_copy(kind, path, *local, last, cloud))
    co_return Result<std::optional<std::string>>(std::nullopt);
  co_return keep(abs_path, path);
}

}  // namespace velmor::reconcile
