#pragma once
// The large-file download of a "file_ref": fetched over the data plane into a temporary
// file beside the target, hash-checked, renamed into place. Each task ends in exactly
// one "sync://file_mirrored" event.
#include <filesystem>
#include <memory>
#include <string>

#include "net/http_client.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/event_sink.hpp"
#include "runtime/select.hpp"
#include "store/state_store.hpp"
#include "sync/protocol.hpp"
#include "sync/sync_manager.hpp"

namespace velmor::sync {

// One fair async lock per target path, for every writer of mirror files in the process,
// so that two writers never share a temporary file or overwrite each other's checks.
// Entries go away with their last holder.
class PathLocks {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        guard_ = std::move(o.guard_);  // unlock before the mutex can go
        mutex_ = std::move(o.mutex_);
      }
      return *this;
    }
    ~Guard() { guard_.unlock(); }

   private:
    friend class PathLocks;
    std::shared_ptr<rt::AsyncMutex> mutex_;
    rt::AsyncMutex::Guard guard_;
  };

  static PathLocks& process();
  rt::Task<Guard> lock(std::filesystem::path target);

  struct Impl;
  PathLocks();
  ~PathLocks();

 private:
  std::unique_ptr<Impl> impl_;
};

// "hero.png" -> "hero.png.sync.tmp", "Makefile" -> "Makefile..sync.tmp".
std::filesystem::path download_temp_path(const std::filesystem::path& target);

// `app` must outlive the task. `settings` are the HTTP client's (defaults in the product).
rt::Task<void> file_ref_download_task(EventSink& app, SessionSharedRef shared,
                                      std::shared_ptr<store::StateStore> store, FileRef ref,
                                      net::HttpSettings settings = {});

}  // namespace velmor::sync
