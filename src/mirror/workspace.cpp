#include "mirror/workspace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "mirror/mirror_path.hpp"
#include "mirror/predicates.hpp"
#include "mirror/utf8.hpp"
#include "platform/known_folders.hpp"

namespace velmor::mirror {
namespace fs = std::filesystem;

Result<fs::path> documents_workspace_root_from(const std::optional<fs::path>& documents,
                                               const std::optional<fs::path>& home) {
  if (documents) return *documents / "Velmor Games";
  if (home) return *home / "Documents" / "Velmor Games";
  return err("Cannot resolve Documents directory");
}

Result<fs::path> documents_workspace_root() {
  return documents_workspace_root_from(platform::documents_dir(), platform::home_dir());
}

std::string path_equality_key(const fs::path& p) {
  const std::string& s = p.native();
  std::string key;
  key.reserve(s.size());
  std::size_t i = 0;
  bool rooted = !s.empty() && s[0] == '/';
  if (rooted) key.push_back('/');
  bool first = true;
  while (i < s.size()) {
    if (s[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = s.find('/', i);
    if (end == std::string::npos) end = s.size();
    std::string_view comp(s.data() + i, end - i);
    i = end;
    // "." counts only as the first component of a relative path.
    if (comp == "." && !(first && !rooted)) continue;
    // A name never holds "/", so "/" joins the components without ambiguity.
    if (!key.empty() && key.back() != '/') key.push_back('/');
    key.append(comp);
    first = false;
  }
  return key;
}

bool paths_equal(const fs::path& a, const fs::path& b) { return path_equality_key(a) == path_equality_key(b); }

bool FolderSet::insert(fs::path folder) {
  std::string key = path_equality_key(folder);
  return members_.try_emplace(std::move(key), std::move(folder)).second;
}

bool FolderSet::contains(const fs::path& folder) const { return members_.contains(path_equality_key(folder)); }

bool is_allowed_workspace_root(const fs::path& candidate, const std::optional<fs::path>& default_root,
                               const std::optional<fs::path>& stored_root, const FolderSet& picked) {
  const std::string& s = candidate.native();
  if (s.empty() || s[0] != '/') return false;
  for (const fs::path& comp : candidate)
    if (comp == "..") return false;
  if (default_root && paths_equal(candidate, *default_root)) return true;
  if (stored_root && paths_equal(candidate, *stored_root)) return true;
  return picked.contains(candidate);
}

std::strong_ordering operator<=>(const LocalFileEntry& a, const LocalFileEntry& b) {
  if (auto c = a.rel_path.compare(b.rel_path); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  if (auto c = fs::path(a.abs_path).compare(fs::path(b.abs_path)); c != 0)
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size <=> b.size;
}

namespace {

struct Pending {
  std::string dir;
  std::string prefix;
};

struct DirCloser {
  DIR* d;
  ~DirCloser() {
    if (d) ::closedir(d);
  }
};

std::string join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The name's mode without following a link; 0 when it cannot be read.
mode_t entry_mode(int dir_fd, const char* name, struct stat& st) {
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_mode;
}

void list_folder(const Pending& at, std::optional<EngineKind> kind, std::vector<Pending>& found,
                 std::vector<LocalFileEntry>& out) {
  // The mirror folder itself may be reached through a link; a sub-folder that turned
  // into a link since it was listed is not followed.
  const int nofollow = at.prefix.empty() ? 0 : O_NOFOLLOW;
  int fd = ::open(at.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
  if (fd < 0) return;
  DirCloser dir{::fdopendir(fd)};
  if (!dir.d) {
    ::close(fd);
    return;
  }
  std::string rel;
  while (struct dirent* e = ::readdir(dir.d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // A name that is not text, or that no Windows folder could hold, can never be a
    // MirrorPath: it is neither entered nor listed.
    if (!is_valid_utf8(name) || !validate_segment(name).ok()) continue;

    struct stat st{};
    bool have_stat = false;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      mode_t m = entry_mode(fd, e->d_name, st);
      have_stat = m != 0;
      type = S_ISDIR(m) ? DT_DIR : S_ISREG(m) ? DT_REG : S_ISLNK(m) ? DT_LNK : DT_UNKNOWN;
    }
    if (type != DT_DIR && type != DT_REG) continue;  // links, sockets, FIFOs, devices

    rel.assign(at.prefix);
    if (!rel.empty()) rel.push_back('/');
    rel.append(name);

    if (type == DT_DIR) {
      if (name.front() == '.' || name == "dist" || is_protected_path(kind, rel) || is_readonly_path(kind, rel))
        continue;
      found.push_back(Pending{join(at.dir, name), rel});
      continue;
    }
    // A dot file with an extension (".env.local", ".eslintrc.json") stays local.
    if (name.front() == '.' && name.find('.', 1) != std::string_view::npos) continue;
    if (!is_syncable_path(kind, rel)) continue;
    if (!have_stat && entry_mode(fd, e->d_name, st) == 0) continue;
    if (!S_ISREG(st.st_mode)) continue;  // replaced since the listing
    out.push_back(LocalFileEntry{rel, join(at.dir, name), static_cast<std::uint64_t>(st.st_size)});
  }
}

// Folders waiting to be listed, shared by the walk's threads. The walk is over when the
// queue is empty and nobody is listing a folder (which could add more).
class FolderQueue {
 public:
  explicit FolderQueue(Pending root) { queue_.push_back(std::move(root)); }

  std::optional<Pending> take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !queue_.empty() || busy_ == 0; });
    if (queue_.empty()) return std::nullopt;
    Pending p = std::move(queue_.back());
    queue_.pop_back();
    ++busy_;
    return p;
  }

  void done(std::vector<Pending>& found) {
    std::lock_guard lk(mu_);
    for (Pending& p : found) queue_.push_back(std::move(p));
    found.clear();
    --busy_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Pending> queue_;
  int busy_ = 0;
};

// Each file costs a stat and the rule tests; folders are listed on a few threads so
// that a large mirror is walked in about the time a plain `find` takes.
unsigned walk_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 8u);
}

}  // namespace

std::vector<LocalFileEntry> walk_local_files(const fs::path& mirror, std::optional<EngineKind> kind) {
  std::string root = mirror.native();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  FolderQueue queue(Pending{root, std::string()});

  const unsigned n = walk_threads();
  std::vector<std::vector<LocalFileEntry>> found(n);
  std::vector<std::exception_ptr> failed(n);
  auto work = [&](unsigned i) {
    std::vector<Pending> subfolders;
    try {
      while (auto at = queue.take()) {
        list_folder(*at, kind, subfolders, found[i]);
        queue.done(subfolders);
      }
      std::sort(found[i].begin(), found[i].end());
    } catch (...) {
      failed[i] = std::current_exception();
      queue.done(subfolders);
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < n; ++i) helpers.emplace_back(work, i);
    work(0);
  }
  for (auto& e : failed)
    if (e) std::rethrow_exception(e);

  // Each thread sorted its own share; merge the shares.
  std::vector<LocalFileEntry> out = std::move(found[0]);
  for (unsigned i = 1; i < n; ++i) {
    const auto mid = static_cast<std::ptrdiff_t>(out.size());
    out.insert(out.end(), std::make_move_iterator(found[i].begin()), std::make_move_iterator(found[i].end()));
    std::inplace_merge(out.begin(), out.begin() + mid, out.end());
  }
  return out;
}

}  // namespace velmor::mirror
