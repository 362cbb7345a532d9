#pragma once
// A recursive folder watcher on inotify: one watch per folder; folders created or moved in
// later are watched too and walked, so files written into them before their watch existed
// are still reported. Every event and error reaches the handler on the watcher's own thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "runtime/result.hpp"

namespace velmor::platform {

// The kinds receivers of folder events share. This watcher reports create (a new name),
// modify (content written, or a rename) and remove; it never reports access, and any and
// other are left for facilities that cannot tell.
enum class FolderEventKind { any, access, create, modify, remove, other };

// A change under the watched folder. A rename arrives as a modify of the old path and a
// modify of the new path; the receiver tests which of them exists.
struct FolderEvent {
  FolderEventKind kind;
  std::vector<std::filesystem::path> paths;  // absolute, in the order reported
};

struct WatchError {
  std::string description;
  std::vector<std::filesystem::path> paths;
  // The description, followed by " about " and the quoted paths when there are any.
  std::string text() const;
};

using WatchItem = std::variant<FolderEvent, WatchError>;
using WatchHandler = std::function<void(WatchItem)>;

struct WatcherConfig {
  // Only a polling watcher would use it; this one is driven by the kernel's notifications.
  std::chrono::milliseconds poll_interval{500};
};

// inotify_add_watch with the error as a negative errno: a seam for tests of the failures
// that cannot be provoked without changing system settings.
using AddWatchFn = std::function<int(int fd, const std::string& path, std::uint32_t mask)>;

extern const char* const kWatchLimitText;     // "OS file watch limit reached."
extern const char* const kQueueOverflowText;  // the description of a lost-events error

class RecursiveWatcher {
 public:
  // Starts the watcher's thread. `add_watch` empty means the real system call.
  static Result<std::unique_ptr<RecursiveWatcher>> create(WatchHandler handler,
                                                          AddWatchFn add_watch = {});

  // Stops the thread and closes the descriptors; no handler call runs after it returns.
  // Must not be called from inside the handler.
  ~RecursiveWatcher();
  RecursiveWatcher(const RecursiveWatcher&) = delete;
  RecursiveWatcher& operator=(const RecursiveWatcher&) = delete;

  // Accepted for callers written against polling watchers; false: the setting is not used.
  bool configure(const WatcherConfig& config);

  // Watches `root` (a folder) and every folder below it. Files already there are not
  // reported. A folder that is removed or moved away takes its watches along, and every name
  // known below it is reported removed; a folder renamed inside the tree is reported as gone
  // at the old paths and created at the new ones. Symbolic links below the root are reported
  // but never followed. One root per watcher. Blocks until the existing tree is watched;
  // must not be called from the handler.
  Status watch(const std::filesystem::path& root);

 private:
  struct Impl;
  explicit RecursiveWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::platform
