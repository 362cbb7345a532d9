#pragma once
// The task that watches one game's mirror folder while the game's sync is started and
// tells the web client about local changes: "sync://local_change", "sync://local_delete"
// and "sync://watcher_error".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "mirror/mirror_path.hpp"
#include "mirror/rules.hpp"
#include "platform/folder_watcher.hpp"
#include "runtime/cancel.hpp"
#include "runtime/event_sink.hpp"
#include "runtime/queue.hpp"
#include "watcher/known_hashes.hpp"

namespace velmor::watcher {

inline constexpr int DEBOUNCE_WINDOW_MS = 200;
inline constexpr int CHANGE_SETTLE_MS = 50;
inline constexpr int REMOVE_SETTLE_MS = 75;
inline constexpr std::size_t BINARY_PROBE_BYTES = 8192;

inline constexpr std::string_view kLocalChangeEvent = "sync://local_change";
inline constexpr std::string_view kLocalDeleteEvent = "sync://local_delete";
inline constexpr std::string_view kWatcherErrorEvent = "sync://watcher_error";

struct LocalChangePayload {
  std::string game_id;
  mirror::MirrorPath path;
  std::uint64_t size = 0;
  double mtime = 0;
  std::string content_hash;
  bool is_binary = false;
  std::string kind;  // LocalChangeKind: "create", "modify" or "other"
};

struct LocalDeletePayload {
  std::string game_id;
  mirror::MirrorPath path;
};

struct WatcherErrorPayload {
  std::string game_id;
  std::string message;
};

// Compact JSON with the keys in their fixed order.
std::string to_json(const LocalChangePayload& p);
std::string to_json(const LocalDeletePayload& p);
std::string to_json(const WatcherErrorPayload& p);

// A modification time as seconds since 1970 with fraction; times before 1970 give 0.
double mtime_seconds(std::int64_t seconds, std::int64_t nanoseconds);

// The text after the last "." of the path's last name; none when there is no dot or the
// only dot is the name's first character.
std::optional<std::string_view> last_extension(std::string_view mirror_path);

// Runs until the cancel signal fires or is dropped, or the channel closes.
rt::Task<void> run_mirror_watcher(std::shared_ptr<EventSink> app, std::string game_id,
                                  std::filesystem::path mirror_folder, mirror::EngineKind kind,
                                  rt::QueueReceiver<platform::WatchItem> events,
                                  KnownHashesRef known_hashes, rt::CancelReceiver cancel);

}  // namespace velmor::watcher
