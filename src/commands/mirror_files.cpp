#include "commands/mirror_files.hpp"

#include <fcntl.h>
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

Result<fs::path> mirror_root(store::StateStore& store, std::string_view game_id) {
  auto link = store.get_link(game_id);
  if (!link) return std::move(link).take_error();
  if (!*link) return err(not_linked(game_id));
  return fs::path((*link)->local_path);
}

Result<fs::path> mirror_target(store::StateStore& store, std::string_view game_id, std::string_view path) {
  auto root = mirror_root(store, game_id);
  if (!root) return std::move(root).take_error();
  return mirror::safe_join(*root, path);
}

bool real_folder_inside(const fs::path& root, const fs::path& dir) {
  const fs::path r = mirror::canonicalize_lenient(root);
  const fs::path d = mirror::canonicalize_lenient(dir);
  auto dit = d.begin();
  for (auto rit = r.begin(); rit != r.end(); ++rit, ++dit) {
    if (rit->empty()) continue;  // a trailing separator
    if (dit == d.end() || *rit != *dit) return false;
  }
  return true;
}

Status make_parent_folders(const fs::path& root, const fs::path& target) {
  const fs::path parent = target.parent_path();
  if (!real_folder_inside(root, parent)) return err(std::string(kOutsideMirror));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return err(mirror::os_error_text(ec.value()));
  return {};
}

Status write_through_temp(const fs::path& root, const fs::path& target, std::string_view bytes) {
  const fs::path parent = target.parent_path();
  if (!real_folder_inside(root, parent)) return err(std::string(kOutsideMirror));
  const fs::path tmp = sync::download_temp_path(target);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return err(mirror::os_error_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return err(mirror::os_error_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return err(mirror::os_error_text(errno));
  // The folder may have been swapped for a link while the bytes went out.
  if (!real_folder_inside(root, parent)) return err(std::string(kOutsideMirror));
  if (std::rename(tmp.c_str(), target.c_str()) != 0) return err(mirror::os_error_text(errno));
  return {};
}

}  // namespace velmor::commands
