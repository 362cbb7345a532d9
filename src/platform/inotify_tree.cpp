#include "platform/inotify_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

namespace velmor::platform::detail {
namespace {

std::string errno_text(int e) {
  char buf[256];
  // GNU strerror_r: thread-safe, returns the text (maybe not in buf).
  return ::strerror_r(e, buf, sizeof buf);
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string subtree_prefix(const std::string& dir) {
  if (!dir.empty() && dir.back() == '/') return dir;
  return dir + "/";
}

struct Entry {
  std::string name;
  bool is_dir;
};

// Lists a folder without following a link in its place (except for the root, which the
// caller named). nullopt with errno set when it cannot be read.
std::optional<std::vector<Entry>> list_dir(const std::string& path, bool follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int dfd = ::open(path.c_str(), flags);
  if (dfd < 0) return std::nullopt;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    int e = errno;
    ::close(dfd);
    errno = e;
    return std::nullopt;
  }
  std::vector<Entry> out;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), is_dir});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

std::vector<RawEvent> parse_events(const char* data, std::size_t size) {
  std::vector<RawEvent> out;
  std::size_t off = 0;
  while (off + sizeof(inotify_event) <= size) {
    inotify_event head;
    std::memcpy(&head, data + off, sizeof head);  // the buffer need not be aligned
    std::size_t name_at = off + sizeof head;
    if (head.len > size - name_at) break;
    RawEvent ev;
    ev.wd = head.wd;
    ev.mask = head.mask;
    ev.cookie = head.cookie;
    // The kernel pads the name with NULs to an aligned length.
    ev.name.assign(data + name_at, ::strnlen(data + name_at, head.len));
    out.push_back(std::move(ev));
    off = name_at + head.len;
  }
  return out;
}

std::uint32_t folder_watch_mask(bool is_root) {
  std::uint32_t mask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF |
                       IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
  // The root may be reached through a link the caller chose; below it links are not followed.
  if (!is_root) mask |= IN_DONT_FOLLOW;
  return mask;
}

AddWatchFn system_add_watch() {
  return [](int fd, const std::string& path, std::uint32_t mask) {
    int wd = ::inotify_add_watch(fd, path.c_str(), mask);
    return wd < 0 ? -errno : wd;
  };
}

InotifyTree::InotifyTree(int fd, AddWatchFn add_watch, Emit emit,
                         const std::atomic<bool>* stopping)
    : fd_(fd),
      add_watch_(add_watch ? std::move(add_watch) : system_add_watch()),
      emit_(std::move(emit)),
      stopping_(stopping) {}

bool InotifyTree::stopping() const { return stopping_ && stopping_->load(); }

bool InotifyTree::watches(const std::filesystem::path& folder) const {
  return by_path_.count(folder.string()) != 0;
}

void InotifyTree::emit_event(FolderEventKind kind, const std::string& path) {
  emit_(FolderEvent{kind, {std::filesystem::path(path)}});
}

void InotifyTree::emit_error(std::string description, const std::string& path) {
  WatchError e{std::move(description), {}};
  if (!path.empty()) e.paths.emplace_back(path);
  emit_(std::move(e));
}

Status InotifyTree::add_root(const std::filesystem::path& root) {
  if (!root_.empty()) {
    return err(WatchError{"already watching a folder", {root_}}.text());
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(root, ec);
  if (ec) return err(WatchError{ec.message(), {root}}.text());
  abs = abs.lexically_normal();
  if (!abs.has_filename() && abs != abs.root_path()) abs = abs.parent_path();
  std::string p = abs.string();

  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) {
      return err(WatchError{"path is neither a file nor a folder", {abs}}.text());
    }
    return err(WatchError{errno_text(e), {abs}}.text());
  }
  if (!S_ISDIR(st.st_mode)) {
    const char* what = S_ISREG(st.st_mode) ? "path is not a folder"
                                           : "path is neither a file nor a folder";
    return err(WatchError{what, {abs}}.text());
  }

  root_ = p;
  limit_hit_ = false;
  AddResult r = add_folder(p, true, false);
  if (r == AddResult::limit || r == AddResult::failed) {
    root_.clear();
    if (r == AddResult::limit) return err(kWatchLimitText);
    return err(WatchError{errno_text(last_errno_), {abs}}.text());
  }
  walk(p, false);
  if (limit_hit_) {
    // Half a tree would miss changes without a word: refuse the whole watch.
    drop_all(false);
    root_.clear();
    return err(kWatchLimitText);
  }
  return {};
}

InotifyTree::AddResult InotifyTree::add_folder(const std::string& path, bool is_root,
                                               bool report_errors) {
  int wd = add_watch_(fd_, path, folder_watch_mask(is_root));
  if (wd < 0) {
    last_errno_ = -wd;
    if (last_errno_ == ENOSPC) {
      limit_hit_ = true;
      return AddResult::limit;
    }
    // Gone again, or replaced by a file or a link: its parent reports that.
    bool vanished = last_errno_ == ENOENT || last_errno_ == ENOTDIR || last_errno_ == ELOOP;
    if (report_errors && !vanished) emit_error(errno_text(last_errno_), path);
    return AddResult::failed;
  }
  if (auto it = by_wd_.find(wd); it != by_wd_.end()) {
    if (it->second.path == path) return AddResult::existing;
    // The same folder is already watched under another path. If that path still leads to
    // it, this is a second way into one folder (a bind mount): do not walk it twice.
    struct stat st {};
    struct stat old {};
    int got = is_root ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (got == 0 && ::stat(it->second.path.c_str(), &old) == 0 &&
        old.st_dev == st.st_dev && old.st_ino == st.st_ino) {
      return AddResult::existing;
    }
    // Otherwise the folder moved without us seeing it leave: its old paths are gone. Dropping
    // removes the kernel's watch too, so add it again.
    drop_subtree(it->second.path, true);
    wd = add_watch_(fd_, path, folder_watch_mask(is_root));
    if (wd < 0) {
      last_errno_ = -wd;
      if (last_errno_ == ENOSPC) {
        limit_hit_ = true;
        return AddResult::limit;
      }
      return AddResult::failed;
    }
  }
  if (auto it = by_path_.find(path); it != by_path_.end() && it->second != wd) {
    drop_subtree(path, true);  // an older folder that stood at this path
  }
  Folder f;
  f.path = path;
  by_wd_[wd] = std::move(f);
  by_path_[path] = wd;
  return AddResult::added;
}

void InotifyTree::walk(const std::string& start, bool report) {
  std::vector<std::string> stack{start};
  while (!stack.empty() && !stopping()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    if (!by_path_.count(dir)) continue;
    auto entries = list_dir(dir, dir == root_);
    if (!entries) {
      int e = errno;
      if (e != ENOENT && e != ENOTDIR && e != ELOOP) emit_error(errno_text(e), dir);
      continue;
    }
    for (const Entry& ent : *entries) {
      if (stopping()) return;
      auto pit = by_path_.find(dir);
      if (pit == by_path_.end()) break;  // dropped while we reported
      by_wd_[pit->second].known.insert(ent.name);
      std::string child = join(dir, ent.name);
      if (report) emit_event(FolderEventKind::create, child);
      if (!ent.is_dir) continue;
      if (add_folder(child, false, true) == AddResult::added) stack.push_back(child);
    }
  }
}

void InotifyTree::watch_new_folder(const std::string& path) {
  limit_hit_ = false;
  if (add_folder(path, false, true) == AddResult::added) walk(path, true);
  if (limit_hit_) emit_error(kWatchLimitText, "");  // once, however many folders missed out
}

void InotifyTree::drop_subtree(std::string path, bool report_removes) {
  if (auto it = by_path_.find(path); it != by_path_.end()) {
    int wd = it->second;
    std::set<std::string> known = std::move(by_wd_[wd].known);
    by_path_.erase(it);
    by_wd_.erase(wd);
    ::inotify_rm_watch(fd_, wd);  // fails harmlessly when the kernel already dropped it
    for (const std::string& name : known) {
      std::string child = join(path, name);
      if (by_path_.count(child)) drop_subtree(child, report_removes);
      if (report_removes) emit_event(FolderEventKind::remove, child);
    }
  }
  // Watches below that no known name led to.
  std::string prefix = subtree_prefix(path);
  for (auto it = by_path_.lower_bound(prefix);
       it != by_path_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    by_wd_.erase(it->second);
    ::inotify_rm_watch(fd_, it->second);
    it = by_path_.erase(it);
  }
}

void InotifyTree::drop_all(bool report_removes) {
  if (!root_.empty()) drop_subtree(root_, report_removes);
  for (auto& [wd, folder] : by_wd_) ::inotify_rm_watch(fd_, wd);
  by_wd_.clear();
  by_path_.clear();
}

void InotifyTree::rescan() {
  // Events were lost: compare every watched folder with what is on disk now and report the
  // difference in names. Content changes made meanwhile cannot be recovered.
  std::vector<std::string> folders;
  folders.reserve(by_path_.size());
  for (const auto& [path, wd] : by_path_) folders.push_back(path);
  limit_hit_ = false;
  for (const std::string& dir : folders) {
    if (stopping()) return;
    auto pit = by_path_.find(dir);
    if (pit == by_path_.end()) continue;
    int wd = pit->second;
    auto entries = list_dir(dir, dir == root_);
    if (!entries) continue;  // gone: its parent's pass or its own delete event reports it
    std::set<std::string> present;
    for (const Entry& ent : *entries) present.insert(ent.name);

    std::vector<std::string> gone;
    for (const std::string& name : by_wd_[wd].known) {
      if (!present.count(name)) gone.push_back(name);
    }
    for (const std::string& name : gone) {
      if (auto it = by_wd_.find(wd); it != by_wd_.end()) it->second.known.erase(name);
      std::string child = join(dir, name);
      if (by_path_.count(child)) drop_subtree(child, true);
      emit_event(FolderEventKind::remove, child);
    }
    for (const Entry& ent : *entries) {
      auto it = by_wd_.find(wd);
      if (it == by_wd_.end()) break;
      std::string child = join(dir, ent.name);
      if (it->second.known.insert(ent.name).second) emit_event(FolderEventKind::create, child);
      bool watched = by_path_.count(child) != 0;
      if (!ent.is_dir && watched) drop_subtree(child, true);  // a folder replaced by a file
      if (ent.is_dir && !watched && add_folder(child, false, true) == AddResult::added) {
        walk(child, true);
      }
    }
  }
  if (limit_hit_) emit_error(kWatchLimitText, "");
}

void InotifyTree::on_named(int wd, const RawEvent& ev) {
  std::string dir = by_wd_[wd].path;
  std::string full = join(dir, ev.name);
  bool is_dir = (ev.mask & IN_ISDIR) != 0;
  auto remember = [&](bool present) {
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return;
    if (present) {
      it->second.known.insert(ev.name);
    } else {
      it->second.known.erase(ev.name);
    }
  };

  if (ev.mask & IN_CREATE) {
    remember(true);
    emit_event(FolderEventKind::create, full);
    if (is_dir) watch_new_folder(full);
  } else if (ev.mask & IN_MOVED_TO) {
    remember(true);
    emit_event(FolderEventKind::modify, full);
    if (is_dir) watch_new_folder(full);
  } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
    remember(true);
    emit_event(FolderEventKind::modify, full);
  } else if (ev.mask & IN_MOVED_FROM) {
    // A folder renamed inside the tree is treated as leaving and arriving: its files are
    // reported removed at the old paths and created at the new ones.
    remember(false);
    emit_event(FolderEventKind::modify, full);
    if (is_dir || by_path_.count(full)) drop_subtree(full, true);
  } else if (ev.mask & IN_DELETE) {
    remember(false);
    if (by_path_.count(full)) drop_subtree(full, true);  // names rm never got to tell us
    emit_event(FolderEventKind::remove, full);
  }
}

void InotifyTree::on_self(int wd, const RawEvent& ev) {
  std::string path = by_wd_[wd].path;
  bool is_root = path == root_;
  if (ev.mask & IN_DELETE_SELF) {
    if (is_root) {
      drop_all(true);
      emit_error("watched folder was removed", path);
    } else {
      drop_subtree(path, true);  // the parent's delete record reports the folder itself
    }
  } else if (ev.mask & IN_MOVE_SELF) {
    if (is_root) {
      // The files still exist elsewhere: no removes, but nothing more can be told right.
      drop_all(false);
      emit_error("watched folder was moved or renamed", path);
    } else {
      drop_subtree(path, true);
    }
  } else if (ev.mask & IN_IGNORED) {
    // The kernel ended the watch by itself (an unmount, for one).
    if (is_root) {
      drop_all(false);
      emit_error("watched folder is no longer watched", path);
    } else {
      drop_subtree(path, false);
    }
  }
}

void InotifyTree::handle(const RawEvent& ev) {
  if (ev.mask & IN_Q_OVERFLOW) {
    emit_error(kQueueOverflowText, "");
    rescan();
    return;
  }
  if (!by_wd_.count(ev.wd)) return;  // a watch already dropped; its records still drain
  if (ev.name.empty()) {
    on_self(ev.wd, ev);
  } else {
    on_named(ev.wd, ev);
  }
}

void InotifyTree::handle_bytes(const char* data, std::size_t size) {
  for (const RawEvent& ev : parse_events(data, size)) {
    if (stopping()) return;
    handle(ev);
  }
}

}  // namespace velmor::platform::detail
