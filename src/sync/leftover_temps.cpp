#include "sync/leftover_temps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <unordered_set>

#include "log/log.hpp"
#include "mirror/mirror_open.hpp"
#include "mirror/mirror_path.hpp"
#include "runtime/runtime.hpp"
#include "sync/download.hpp"

namespace velmor::sync {

namespace fs = std::filesystem;

std::optional<std::string> temp_target_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".sync.tmp";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  // "x..sync.tmp" belongs to "x" (a name without an extension); a name that ends in a dot
  // is no mirror name, so it is never "x." itself.
  std::string_view target = stem.ends_with('.') ? stem.substr(0, stem.size() - 1) : stem;
  if (!mirror::validate_segment(target)) return std::nullopt;
  if (download_temp_path(fs::path(std::string(target))).filename().native() != name) return std::nullopt;
  return std::string(target);
}

namespace {

// When this run began: a kept copy's temporary file from before then has no writer now.
const fs::file_time_type g_run_began = fs::file_time_type::clock::now();

// ".keep-" and 16 hexadecimal digits: the temporary file of a kept local copy, whose
// target its name does not tell.
bool kept_copy_temp(std::string_view name) {
  constexpr std::string_view kPrefix = ".keep-", kSuffix = ".sync.tmp";
  if (name.size() != kPrefix.size() + 16 + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return false;
  for (char c : name.substr(kPrefix.size(), 16))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::size_t remove_leftover_temps(const fs::path& mirror_root) {
  std::size_t removed = 0;
  std::error_code ec;
  // Folder links are not followed: what lies behind one is not this mirror's.
  fs::recursive_directory_iterator it(mirror_root, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code sec;
    if (!entry.is_regular_file(sec) || entry.is_symlink(sec)) continue;
    const std::string name = entry.path().filename().native();
    std::optional<PathLocks::Guard> held;
    if (std::optional<std::string> target = temp_target_name(name)) {
      // A writer of the target owns this file right now.
      held = PathLocks::process().try_lock(entry.path().parent_path() / *target);
      if (!held) continue;
    } else if (!kept_copy_temp(name) || !(entry.last_write_time(sec) < g_run_began) || sec) {
      continue;
    }
    const std::string rel = entry.path().lexically_relative(mirror_root).generic_string();
    mirror::MirrorParent parent = mirror::open_parent_in_mirror(mirror_root, rel, false);
    if (!parent.dir.ok()) continue;
    struct stat st {};
    if (::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (::unlinkat(parent.dir.get(), parent.name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

namespace {

rt::Task<void> sweep(std::string game_id, fs::path mirror_root) {
  auto job = [mirror_root]() { return remove_leftover_temps(mirror_root); };
  const std::size_t removed = co_await rt::run_blocking(std::move(job));
  if (removed > 0)
    log::info(kSyncTarget, "[sync] removed " + std::to_string(removed) + " leftover temporary files game=" + game_id);
}

}  // namespace

void sweep_leftover_temps_once(const std::string& game_id, fs::path mirror_root) {
  static std::mutex mu;
  static auto* swept = new std::unordered_set<std::string>();  // never destroyed, like the path locks
  {
    std::lock_guard lk(mu);
    if (!swept->insert(game_id).second) return;
  }
  rt::spawn(sweep(game_id, std::move(mirror_root)));
}

}  // namespace velmor::sync
