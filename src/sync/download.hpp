#pragma once
// The large-file download of a "file_ref": fetched over the data plane into a temporary
// file beside the target, hash-checked, renamed into place. Each download ends in exactly
// one "sync://file_mirrored" event, and a failed one leaves no temporary file behind. At
// most kDownloadsPerGame downloads of a game run at once; the others wait in arrival
// order. A transfer that makes no progress for kDownloadStall (scaled) fails.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
  // The lock when nobody holds or waits for it, without waiting.
  std::optional<Guard> try_lock(const std::filesystem::path& target);

  struct Impl;
  PathLocks();
  ~PathLocks();

 private:
  std::unique_ptr<Impl> impl_;
};

// "hero.png" -> "hero.png.sync.tmp", "Makefile" -> "Makefile..sync.tmp".
std::filesystem::path download_temp_path(const std::filesystem::path& target);

inline constexpr std::size_t kDownloadsPerGame = 8;
inline constexpr std::chrono::seconds kDownloadStall{60};
// The error of a download that was still waiting when its game's sync stopped.
inline constexpr std::string_view kDownloadDropped = "download dropped: sync stopped before it started";

// One download, run at once. `app` must outlive the task. `settings` are the HTTP
// client's (defaults in the product); their idle time-out is always kDownloadStall.
rt::Task<void> file_ref_download_task(EventSink& app, SessionSharedRef shared,
                                      std::shared_ptr<store::StateStore> store, FileRef ref,
                                      net::HttpSettings settings = {});

// Runs the download as a task of its own when fewer than kDownloadsPerGame of the game's
// downloads run, else queues it behind the game's waiting ones. Never waits.
void start_file_ref_download(EventSink& app, SessionSharedRef shared, std::shared_ptr<store::StateStore> store,
                             FileRef ref, net::HttpSettings settings = {});

// Ends every download of the game that waits for its turn, each with its event (ok false,
// kDownloadDropped). Running downloads go on.
void drop_waiting_downloads(const std::string& game_id);

}  // namespace velmor::sync
