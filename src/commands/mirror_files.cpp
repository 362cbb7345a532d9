#include "commands/mirror_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "mirror/fs_error.hpp"
#include "mirror/mirror_path.hpp"
#include "sync/download.hpp"

namespace velmor::commands {

namespace fs = std::filesystem;

std::string not_linked(std::string_view game_id) { return "Game " + std::string(game_id) + " is not linked"; }

rt::Task<Result<fs::path>> mirror_root(store::StateStore& store, std::string game_id) {
  auto link = co_await store.get_link_async(game_id);
  if (!link) co_return std::move(link).take_error();
  if (!*link) co_return err(not_linked(game_id));
  co_return fs::path((*link)->local_path);
}

bool parent_inside(const fs::path& root, std::string_view rel) {
  return !mirror::open_parent_in_mirror(root, rel, false).failure.outside;
}

Status make_parent_folders(const fs::path& root, std::string_view rel) {
  mirror::MirrorParent parent = mirror::open_parent_in_mirror(root, rel, true);
  if (!parent.dir.ok()) return err(parent.failure.text());
  return {};
}

Status write_through_temp(const fs::path& root, std::string_view rel, std::string_view bytes) {
  mirror::MirrorParent parent = mirror::open_parent_in_mirror(root, rel, true);
  if (!parent.dir.ok()) return err(parent.failure.text());
  const int dir = parent.dir.get();
  const std::string tmp = sync::download_temp_path(fs::path(parent.name)).filename().native();
  mirror::UniqueFd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.ok()) return err(mirror::os_error_text(errno));
  // A failed write takes its temporary file with it, so that a full disk gets its space back.
  auto failed = [&fd, dir, &tmp](int code) -> Status {
    fd.reset();
    ::unlinkat(dir, tmp.c_str(), 0);
    return err(mirror::os_error_text(code));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Durable before the rename: the manifest records the hash of these bytes next, and a
  // file cut short by a power cut would otherwise pass for the cloud's copy.
  if (::fsync(fd.get()) != 0) return failed(errno);
  if (::close(fd.release()) != 0) return failed(errno);
  // Within the folder held open, so a link swapped in on the way changes nothing.
  if (::renameat(dir, tmp.c_str(), dir, parent.name.c_str()) != 0) return failed(errno);
  return {};
}

namespace {

// Refused when the entry exists and its folder lies outside the mirror.
Status outside_refusal(const mirror::MirrorParent& parent, const fs::path& target) {
  struct stat st {};
  if (parent.failure.outside && ::lstat(target.c_str(), &st) == 0) return err(std::string(kOutsideMirror));
  return {};
}

}  // namespace

Status check_mirror_entry(const fs::path& root, std::string_view rel, const fs::path& target) {
  return outside_refusal(mirror::open_parent_in_mirror(root, rel, false), target);
}

Status remove_mirror_entry(const fs::path& root, std::string_view rel, const fs::path& target) {
  mirror::MirrorParent parent = mirror::open_parent_in_mirror(root, rel, false);
  if (parent.failure.outside) return outside_refusal(parent, target);
  if (!parent.dir.ok()) return {};  // its folder is gone, so is the entry
  if (::unlinkat(parent.dir.get(), parent.name.c_str(), 0) != 0 && errno != ENOENT)
    return err(mirror::os_error_text(errno));
  return {};
}

}  // namespace velmor::commands
