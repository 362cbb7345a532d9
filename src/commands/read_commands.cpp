#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "commands/bodies.hpp"
#include "commands/mirror_files.hpp"
#include "mirror/base64.hpp"
#include "mirror/fs_error.hpp"
#include "mirror/hashing.hpp"
#include "mirror/mirror_path.hpp"
#include "mirror/rules.hpp"
#include "mirror/utf8.hpp"
#include "watcher/known_hashes.hpp"

namespace velmor::commands {

namespace fs = std::filesystem;

namespace {

// The whole file, or the OS text of the failed open or read.
Result<std::string> read_whole(const fs::path& path, std::size_t expected) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(mirror::os_error_text(errno));
  std::string out;
  out.reserve(expected);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return err(mirror::os_error_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

rt::Task<Result<Json>> read_local_file(const Taken& t) {
  const std::string& path = t.text("path");
  auto target = mirror_target(t.store(), t.text("gameId"), path);
  if (!target) co_return std::move(target).take_error();

  struct stat st {};
  if (::stat(target->c_str(), &st) != 0) co_return err(mirror::os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > mirror::sync_rules().inline_max_bytes) co_return err("file_too_large");

  auto bytes = read_whole(*target, static_cast<std::size_t>(size));
  if (!bytes) co_return std::move(bytes).take_error();
  const std::string_view window(bytes->data(), std::min(bytes->size(), mirror::kBinarySniffBytes));
  const bool binary = mirror::is_binary_content(window);
  // A second read from disk, so the hash names what is on disk now.
  auto hash = co_await mirror::hash_file(*target);
  if (!hash) co_return std::move(hash).take_error();

  Json out;
  out["path"] = path;
  out["content"] = binary ? mirror::base64_encode(*bytes) : mirror::utf8_lossy(*bytes);
  out["encoding"] = binary ? "base64" : "utf-8";
  out["content_hash"] = *hash;
  out["size"] = size;
  out["is_binary"] = binary;
  co_return out;
}

rt::Task<Result<Json>> hash_local_mirror_file(const Taken& t) {
  auto target = mirror_target(t.store(), t.text("gameId"), t.text("path"));
  if (!target) co_return std::move(target).take_error();
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) co_return Json(nullptr);
  auto hash = co_await mirror::hash_file(*target);
  if (!hash) co_return err("hash_file " + target->string() + ": " + hash.error());
  co_return Json(*hash);
}

rt::Task<Result<Json>> mark_known_hash(const Taken& t) {
  co_await watcher::record_known_hash(*t.watcherMgr().known_hashes, t.text("path"), t.text("hash"));
  co_return Json(nullptr);
}

}  // namespace velmor::commands
