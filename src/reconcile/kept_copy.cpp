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
#include "mirror/utf8.hpp"

namespace velmor::reconcile {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "velmor::reconcile";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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
  Fd out;
  for (int tries = 0; tries < 16 && !out.ok(); ++tries) {
    // Short and fixed in length, so a name near the 255-byte limit still gets one.
    tmp = ".keep-" + random_tag() + ".sync.tmp";
    out = Fd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok() && errno != EEXIST) return err(mirror::os_error_text(errno));
  }
  if (!out.ok()) return err(mirror::os_error_text(EEXIST));
  Status st = copy_bytes(src_fd, out.get());
  if (st.ok() && ::fchmod(out.get(), mode & 0777) != 0) st = err(mirror::os_error_text(errno));
  if (st.ok() && ::close(out.release()) != 0) st = err(mirror::os_error_text(errno));
  if (st.ok() && ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) st = err(mirror::os_error_text(errno));
  if (!st.ok()) ::unlinkat(dir_fd, tmp.c_str(), 0);
  return st;
}

Result<std::string> keep(const fs::path& abs_path, std::chrono::system_clock::time_point now) {
  const std::string stamp = copy_stamp(now);
  const std::string name = mirror::utf8_lossy(abs_path.filename().native());

  // O_NONBLOCK: a FIFO must not hold the open; only a regular file is copied.
  Fd src(::open(abs_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!src.ok()) return err(mirror::os_error_text(errno));
  struct stat st{};
  if (::fstat(src.get(), &st) != 0) return err(mirror::os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return err(mirror::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return err(mirror::os_error_text(EINVAL));

  fs::path dir = abs_path.parent_path();
  if (dir.empty()) dir = ".";
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.ok()) return err(mirror::os_error_text(errno));

  // Claim the first free name. O_EXCL makes the claim atomic, so a concurrent keep of
  // the same file moves on to the next counter, and with O_NOFOLLOW a link at the
  // candidate, dangling or not, counts as taken.
  std::string candidate = name + ".local-" + stamp;
  for (int counter = 2;; ++counter) {
    Fd claim(::openat(dir_fd.get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (claim.ok()) break;
    if (errno != EEXIST || counter == INT_MAX) return err(mirror::os_error_text(errno));
    candidate = name + ".local-" + stamp + "-" + std::to_string(counter);
  }
  if (Status s = fill_claimed(dir_fd.get(), src.get(), st.st_mode, candidate); !s.ok()) {
    ::unlinkat(dir_fd.get(), candidate.c_str(), 0);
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
  Result<std::string> copied = keep(abs_path, now);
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
