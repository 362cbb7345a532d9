/*
 * Reads mirror files for the frontend: the whole content with its hash, or only the hash; a
 * further command records a known hash. Each read checks the path with safe_join, then opens and
 * hashes on the blocking pool. Content goes out as utf-8 text, or as base64 when its opening bytes
 * look binary.
 */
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
#include "mirror/mirror_open.hpp"
#include "mirror/mirror_path.hpp"
#include "mirror/rules.hpp"
#include "mirror/utf8.hpp"
#include "runtime/runtime.hpp"
#include "watcher/known_hashes.hpp"

namespace velmor::commands {

namespace fs = std::filesystem;

namespace {

// The bytes read, the size measured when the file was opened, and the hash taken by a second read.
struct WholeFile {
  std::string bytes;
  std::uint64_t size = 0;  // as measured when opened
  std::string hash;
};

// Opened, measured and read as one file, and never more than the limit of it: a FIFO or a
// device is refused, not waited on, and a file that grows after it was measured is still
// refused as too large.
Result<WholeFile> read_whole(const fs::path& root, const std::string& path) {
  const std::uint64_t limit = mirror::sync_rules().inline_max_bytes;
  Result<mirror::RegularFile> file = mirror::open_regular_in_mirror(root, path);
  if (!file) return std::move(file).take_error();
  if (file->size > limit) return err("file_too_large");
  WholeFile out;
  out.size = file->size;
  // One byte past the measured size, so a file that grew fills the buffer. With a limit of 100 and
  // a measured size of 100, the buffer holds 101; if 101 bytes arrive, got exceeds the limit and
  // the file is refused.
  out.bytes.resize(static_cast<std::size_t>(file->size) + 1);
  std::size_t got = 0;
  for (;;) {
    // The buffer is full, so there are more bytes than were measured; growth stops at limit+1, so
    // reading that many refuses the file.
    if (got == out.bytes.size()) {
      if (got > limit) return err("file_too_large");
      out.bytes.resize(std::min<std::size_t>(got * 2 + 65536, static_cast<std::size_t>(limit) + 1));
    }
    const ssize_t n = ::read(file->fd.get(), out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0) {
      // A read cut short by a signal is retried.
      if (errno == EINTR) continue;
      return err(mirror::os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.bytes.resize(got);
  // A second read from disk, so the hash names what is on disk now.
  mirror::MirrorFileHash hashed = mirror::hash_mirror_file_blocking(root, path);
  if (hashed.outside) return err(std::string(mirror::kOutsideMirror));
  if (!hashed.regular) return err(std::string(mirror::kNotRegularFile));
  if (!hashed.hash) return std::move(hashed.hash).take_error();
  out.hash = std::move(hashed.hash).value();
  return out;
}

}  // namespace

rt::Task<Result<Json>> read_local_file(const Taken& t) {
  const std::string& path = t.text("path");
  auto root = co_await mirror_root(t.store(), t.text("gameId"));
  if (!root) co_return std::move(root).take_error();
  // Only the result of safe_join's check is used; read_whole opens the request path itself.
  if (auto joined = mirror::safe_join(*root, path); !joined) co_return std::move(joined).take_error();

  auto read_job = [r = std::move(root).value(), path] { return read_whole(r, path); };
  Result<WholeFile> file = co_await rt::run_blocking(std::move(read_job));
  if (!file) co_return std::move(file).take_error();
  const std::string& bytes = file->bytes;
  // Only the first kBinarySniffBytes decide between binary and text.
  const std::string_view window(bytes.data(), std::min(bytes.size(), mirror::kBinarySniffBytes));
  const bool binary = mirror::is_binary_content(window);

  Json out;
  out["path"] = path;
  out["content"] = binary ? mirror::base64_encode(bytes) : mirror::utf8_lossy(bytes);
  out["encoding"] = binary ? "base64" : "utf-8";
  out["content_hash"] = file->hash;
  // The size measured at open, which can differ from the length of the content read if the file
  // changed within the limit.
  out["size"] = file->size;
  out["is_binary"] = binary;
  co_return out;
}

rt::Task<Result<Json>> hash_local_mirror_file(const Taken& t) {
  const std::string& path = t.text("path");
  auto root = co_await mirror_root(t.store(), t.text("gameId"));
  if (!root) co_return std::move(root).take_error();
  auto target = mirror::safe_join(*root, path);
  if (!target) co_return std::move(target).take_error();
  auto hash_job = [r = std::move(root).value(), path] { return mirror::hash_mirror_file_blocking(r, path); };
  mirror::MirrorFileHash hashed = co_await rt::run_blocking(std::move(hash_job));
  if (hashed.outside) co_return err(std::string(mirror::kOutsideMirror));
  // A path with no regular file there is answered with null rather than an error.
  if (!hashed.regular) co_return Json(nullptr);
  if (!hashed.hash) co_return err("hash_file " + target->string() + ": " + hashed.hash.error());
  co_return Json(*hashed.hash);
}

rt::Task<Result<Json>> mark_known_hash(const Taken& t) {
  // Unlike the other known-hash calls here, this one passes only a path and a hash, with no game
  // id.
  co_await watcher::record_known_hash(*t.watcherMgr().known_hashes, t.text("path"), t.text("hash"));
  co_return Json(nullptr);
}

}  // namespace velmor::commands
