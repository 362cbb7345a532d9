#include "reconcile/kept_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <random>
#include <utility>

#include "log/log.hpp"
#include "mirror/fs_error.hpp"
#include "mirror/mirror_open.hpp"
#include "mirror/utf8.hpp"

namespace velmor::reconcile {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "velmor::reconcile";

using mirror::UniqueFd;

Status copy_bytes(int from, int to) {
  bool plain = false;
  for (;;) {
    if (!plain) {
      ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
        return err(mirror::os_error_text(errno));
      plain = true;
    }
    char buf[65536];
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(mirror::os_error_text(errno));
    }
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return err(mirror::os_error_text(errno));
      }
      done += w;
    }
  }
}

std::string random_tag() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
  return buf;
}

// Writes the source's bytes to a fresh temporary file beside `name` and renames it
// onto `name`, which the caller has claimed. On failure nothing of ours is left.
Status fill_claimed(int dir_fd, int src_fd, mode_t mode, const std::string& name) {
  std::string tmp;
  UniqueFd out;
  for (int tries = 0; tries < 16 && !out.ok(); ++tries) {
    // Short and fixed in length, so a name near the 255-byte limit still gets one.
    tmp = ".keep-" + random_tag() + ".sync.tmp";
    out = UniqueFd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok() && errno != EEXIST) return err(mirror::os_error_text(errno));
  }
  if (!out.ok()) return err(mirror::os_error_text(EEXIST));
  Status st = copy_bytes(src_fd, out.get());
  if (st.ok() && ::fchmod(out.get(), mode & 0777) != 0) st = err(mirror::os_error_text(errno));
  // Durable before the rename: the file it was kept from is overwritten next.
  if (st.ok() && ::fsync(out.get()) != 0) st = err(mirror::os_error_text(errno));
  if (st.ok() && ::close(out.release()) != 0) st = err(mirror::os_error_text(errno));
  if (st.ok() && ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) st = err(mirror::os_error_text(errno));
  if (!st.ok()) ::unlinkat(dir_fd, tmp.c_str(), 0);
  return st;
}

Result<std::string> keep(const fs::path& abs_path, std::string_view mirror_path,
                         std::chrono::system_clock::time_point now) {
  const std::string stamp = copy_stamp(now);
  const std::string name = mirror::utf8_lossy(abs_path.filename().native());

  // Through the mirror's own folders only: a link that leads out of the mirror must not
  // have its target copied in, where it would then be uploaded.
  const fs::path root = mirror::mirror_root_of(abs_path, mirror_path);
  Result<mirror::RegularFile> src = mirror::open_regular_in_mirror(root, mirror_path);
  if (!src) return std::move(src).take_error();
  struct stat st{};
  if (::fstat(src->fd.get(), &st) != 0) return err(mirror::os_error_text(errno));
  mirror::MirrorParent dir = mirror::open_parent_in_mirror(root, mirror_path, false);
  if (!dir.dir.ok()) return err(dir.failure.text());
  const int dir_fd = dir.dir.get();

  // Claim the first free name. O_EXCL makes the claim atomic, so a concurrent keep of
  // the same file moves on to the next counter, and with O_NOFOLLOW a link at the
  // candidate, dangling or not, counts as taken.
  std::string candidate = name + ".local-" + stamp;
  for (int counter = 2;; ++counter) {
    UniqueFd claim(::openat(dir_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (claim.ok()) break;
    if (errno != EEXIST || counter == INT_MAX) return err(mirror::os_error_text(errno));
    candidate = name + ".local-" + stamp + "-" + std::to_string(counter);
  }
  if (Status s = fill_claimed(dir_fd, src->fd.get(), st.st_mode, candidate); !s.ok()) {
    ::unlinkat(dir_fd, candidate.c_str(), 0);
    return std::move(s).take_error();
  }
  return candidate;
}

}  // namespace

std::string copy_stamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string(buf, n);
}

Result<std::string> keep_local_copy_at(const fs::path& abs_path, std::string_view mirror_path,
                                       std::chrono::system_clock::time_point now) {
  Result<std::string> copied = keep(abs_path, mirror_path, now);
  if (!copied.ok()) return err("keep local copy of " + std::string(mirror_path) + ": " + copied.error());
  std::string copy_path;
  if (auto slash = mirror_path.rfind('/'); slash != std::string_view::npos)
    copy_path = std::string(mirror_path.substr(0, slash)) + "/" + *copied;
  else
    copy_path = std::move(*copied);
  log::warn(kTarget, "[mirror] kept this computer's copy of " + std::string(mirror_path) + " as " + copy_path);
  return copy_path;
}

Result<std::string> keep_local_copy(const fs::path& abs_path, std::string_view mirror_path) {
  return keep_local_copy_at(abs_path, mirror_path, std::chrono::system_clock::now());
}

}  // namespace velmor::reconcile
