#include "mirror/mirror_open.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
#include <system_error>
#include <vector>

#include "mirror/fs_error.hpp"

namespace velmor::mirror {
namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// The names of a "/"-separated text; "." and empty pieces add nothing, ".." is kept.
void split_names(std::string_view text, std::deque<std::string>& out, bool at_front) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty() && piece != ".") names.emplace_back(piece);
    start = end + 1;
  }
  if (at_front) {
    out.insert(out.begin(), names.begin(), names.end());
  } else {
    out.insert(out.end(), names.begin(), names.end());
  }
}

std::vector<std::string> path_names(const fs::path& p) {
  std::deque<std::string> names;
  split_names(p.native(), names, false);
  return {names.begin(), names.end()};
}

// The rest of an absolute link target below `root`, or none when it does not start there.
std::optional<std::deque<std::string>> below(const std::deque<std::string>& target,
                                             const std::vector<std::string>& root) {
  if (target.size() < root.size()) return std::nullopt;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (target[i] != root[i]) return std::nullopt;
  }
  return std::deque<std::string>(target.begin() + static_cast<std::ptrdiff_t>(root.size()), target.end());
}

class Walk {
 public:
  Walk(const fs::path& root, std::string_view rel, bool make_missing) : root_(root), make_missing_(make_missing) {
    root_fd_ = UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd_.ok()) {
      fail(errno);
      return;
    }
    if (!to_root()) return;
    split_names(rel, todo_, false);
  }

  bool failed() const { return failed_; }
  const OpenFailure& failure() const { return failure_; }
  std::deque<std::string>& todo() { return todo_; }
  int cur() const { return cur_.get(); }

  bool fail(int code) {
    failed_ = true;
    failure_ = OpenFailure{false, code};
    return false;
  }
  bool outside() {
    failed_ = true;
    failure_ = OpenFailure{true, 0};
    return false;
  }

  // Goes into the folder `name` of the current one: ".." goes up, a link is spliced into
  // the names still to walk.
  bool step(const std::string& name) {
    if (name == "..") return up();
    for (int attempt = 0;; ++attempt) {
      // One call for the common case, a real folder; a link or a file fails it with ENOTDIR.
      UniqueFd fd(::openat(cur_.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.ok()) {
        cur_ = std::move(fd);
        ++depth_;
        return true;
      }
      if (errno == ENOTDIR) {
        UniqueFd entry(::openat(cur_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!entry.ok() || ::fstat(entry.get(), &st) != 0) return fail(errno);
        if (S_ISLNK(st.st_mode)) return splice(entry.get());
        if (!S_ISDIR(st.st_mode) || attempt > 0) return fail(ENOTDIR);
        continue;  // a folder took the name meanwhile
      }
      if (errno != ENOENT || !make_missing_ || attempt > 0) return fail(errno);
      if (::mkdirat(cur_.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return fail(errno);
    }
  }

  bool up() {
    // The real parent of the mirror folder lies outside it.
    if (depth_ == 0) return outside();
    UniqueFd fd(::openat(cur_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return fail(errno);
    cur_ = std::move(fd);
    --depth_;
    return true;
  }

  // Puts the target of the link `link_fd` (an O_PATH handle of the link itself) in front
  // of the names still to walk. An absolute target counts only when it names the mirror
  // folder, as given or as its real path; it is walked from there.
  bool splice(int link_fd) {
    if (++links_ > kMaxLinks) return fail(ELOOP);
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(link_fd, "", target.data(), target.size());
    if (n < 0) return fail(errno);
    if (static_cast<std::size_t>(n) >= target.size()) return fail(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(n));
    if (target.empty()) return fail(ENOENT);
    if (target[0] != '/') {
      split_names(target, todo_, true);
      return true;
    }
    std::deque<std::string> names;
    split_names(target, names, false);
    std::optional<std::deque<std::string>> rest = below(names, path_names(root_.lexically_normal()));
    std::error_code ec;
    const fs::path real = rest ? fs::path() : fs::canonical(root_, ec);
    if (!rest && !ec) rest = below(names, path_names(real));
    if (!rest && !ec) {
      // Through another link to the mirror, as the kernel would resolve it; the part
      // inside is walked again from the mirror folder.
      const fs::path resolved = fs::weakly_canonical(fs::path(target), ec);
      if (!ec) {
        std::deque<std::string> real_names;
        split_names(resolved.native(), real_names, false);
        rest = below(real_names, path_names(real));
      }
    }
    if (!rest) return outside();
    if (!to_root()) return false;
    todo_.insert(todo_.begin(), rest->begin(), rest->end());
    return true;
  }

 private:
  bool to_root() {
    cur_ = UniqueFd(::openat(root_fd_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    depth_ = 0;
    return cur_.ok() || fail(errno);
  }

  const fs::path& root_;
  bool make_missing_;
  UniqueFd root_fd_;
  UniqueFd cur_;
  std::size_t depth_ = 0;  // real folders entered below the mirror folder
  int links_ = 0;
  std::deque<std::string> todo_;
  bool failed_ = false;
  OpenFailure failure_;
};

// Opens the entry `name` of `dir` as MirrorEntry describes; a link leaves `entry.exists`
// false and `link` set to a handle of the link itself.
void open_final(int dir, const std::string& name, MirrorEntry& entry, UniqueFd& link) {
  UniqueFd handle(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!handle.ok()) {
    entry.failure = OpenFailure{false, errno};
    return;
  }
  struct stat st {};
  if (::fstat(handle.get(), &st) != 0) {
    entry.failure = OpenFailure{false, errno};
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    link = std::move(handle);
    return;
  }
  entry.exists = true;
  entry.st = st;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    entry.fd = std::move(handle);
    return;
  }
  // Reopened for reading; O_NOFOLLOW again, in case a link took the name meanwhile.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) {
    entry.failure = OpenFailure{false, errno};
    return;
  }
  if (::fstat(fd.get(), &entry.st) != 0) {
    entry.failure = OpenFailure{false, errno};
    return;
  }
  entry.fd = std::move(fd);
}

}  // namespace

std::string OpenFailure::text() const { return outside ? std::string(kOutsideMirror) : os_error_text(code); }

MirrorEntry open_in_mirror(const fs::path& root, std::string_view rel) {
  MirrorEntry entry;
  Walk walk(root, rel, false);
  std::deque<std::string>& todo = walk.todo();
  while (!walk.failed() && !todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (!todo.empty() || name == "..") {
      walk.step(name);
      continue;
    }
    UniqueFd link;
    open_final(walk.cur(), name, entry, link);
    if (!link.ok()) return entry;
    walk.splice(link.get());
  }
  if (walk.failed()) {
    entry.failure = walk.failure();
    return entry;
  }
  // The path ended on a folder reached through ".." or a link to one.
  UniqueFd link;
  open_final(walk.cur(), ".", entry, link);
  return entry;
}

MirrorParent open_parent_in_mirror(const fs::path& root, std::string_view rel, bool make_missing) {
  MirrorParent parent;
  Walk walk(root, rel, make_missing);
  std::deque<std::string>& todo = walk.todo();
  if (!walk.failed() && todo.empty()) walk.fail(ENOENT);
  // Links spliced in go in front, so the last name stays the path's own.
  while (!walk.failed() && todo.size() > 1) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    walk.step(name);
  }
  if (walk.failed()) {
    parent.failure = walk.failure();
    return parent;
  }
  parent.dir = UniqueFd(::openat(walk.cur(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.dir.ok()) parent.failure = OpenFailure{false, errno};
  parent.name = std::move(todo.front());
  return parent;
}

Result<RegularFile> open_regular_in_mirror(const fs::path& root, std::string_view rel) {
  MirrorEntry e = open_in_mirror(root, rel);
  if (e.exists && S_ISDIR(e.st.st_mode)) return err(os_error_text(EISDIR));
  if (e.exists && !S_ISREG(e.st.st_mode)) return err(std::string(kNotRegularFile));
  if (!e.fd.ok()) return err(e.failure.text());
  return RegularFile{std::move(e.fd), static_cast<std::uint64_t>(e.st.st_size)};
}

fs::path mirror_root_of(const fs::path& abs_path, std::string_view rel) {
  std::deque<std::string> names;
  split_names(rel, names, false);
  // Cut as text: parent_path once per level would cost the square of the depth.
  std::string_view p(abs_path.native());
  for (std::size_t i = 0; i < names.size(); ++i) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const std::size_t slash = p.rfind('/');
    p = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash == 0 ? 1 : slash);
  }
  return fs::path(std::string(p));
}

}  // namespace velmor::mirror
