#pragma once
// The bookkeeping behind RecursiveWatcher: which folder each inotify watch stands for, the
// names known in each folder, and the translation of raw inotify records into folder events.
// Single-threaded; the watcher's thread owns it. Kept apart so tests can feed it raw records.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/folder_watcher.hpp"

namespace velmor::platform::detail {

struct RawEvent {
  int wd = -1;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::string name;  // empty for events about the watched folder itself
};

// Splits a buffer read from an inotify descriptor. A record cut off at the end is dropped.
std::vector<RawEvent> parse_events(const char* data, std::size_t size);

// The mask every folder watch is added with.
std::uint32_t folder_watch_mask(bool is_root);

AddWatchFn system_add_watch();

class InotifyTree {
 public:
  using Emit = std::function<void(WatchItem)>;
  // `stopping` is polled during long walks so that shutdown stays prompt.
  InotifyTree(int fd, AddWatchFn add_watch, Emit emit, const std::atomic<bool>* stopping);

  // Watches the root and the folders below it without reporting what is already there.
  Status add_root(const std::filesystem::path& root);
  void handle(const RawEvent& event);
  void handle_bytes(const char* data, std::size_t size);

  bool watches(const std::filesystem::path& folder) const;
  std::size_t watch_count() const { return by_wd_.size(); }

 private:
  struct Folder {
    std::string path;
    std::set<std::string> known;  // names seen in the folder, files and folders alike
  };
  enum class AddResult { added, existing, failed, limit };

  AddResult add_folder(const std::string& path, bool is_root, bool report_errors);
  void walk(const std::string& start, bool report);
  void watch_new_folder(const std::string& path);
  // By value: callers pass paths held in the entries this erases.
  void drop_subtree(std::string path, bool report_removes);
  void drop_all(bool report_removes);
  void rescan();
  void on_named(int wd, const RawEvent& event);
  void on_self(int wd, const RawEvent& event);
  void emit_event(FolderEventKind kind, const std::string& path);
  void emit_error(std::string description, const std::string& path);
  bool stopping() const;

  int fd_;
  AddWatchFn add_watch_;
  Emit emit_;
  const std::atomic<bool>* stopping_;
  std::string root_;
  std::unordered_map<int, Folder> by_wd_;
  std::map<std::string, int> by_path_;
  int last_errno_ = 0;
  bool limit_hit_ = false;  // set by add_folder; callers report it once per walk
};

}  // namespace velmor::platform::detail
