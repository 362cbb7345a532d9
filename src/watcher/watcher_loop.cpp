#include "watcher/watcher_loop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "mirror/hashing.hpp"
#include "mirror/mirror_open.hpp"
#include "mirror/predicates.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"
#include "watcher/watcher_manager.hpp"

namespace velmor::watcher {

namespace fs = std::filesystem;
using platform::FolderEventKind;

namespace {

std::string dump(const nlohmann::ordered_json& j) {
  // Paths are valid UTF-8 by construction; a game id from the caller might not be.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

enum class Presence { missing, outside, present };

// Follows links, as the existence tests must, but only while they stay inside the mirror:
// what a link outside points to is no file of the mirror, so it is never reported.
Presence presence(const fs::path& root, const mirror::MirrorPath& m) {
  mirror::MirrorEntry e = mirror::open_in_mirror(root, m);
  if (e.failure.outside) return Presence::outside;
  return e.exists ? Presence::present : Presence::missing;
}

struct Look {
  Presence presence = Presence::missing;
  std::optional<LocalChangePayload> change;  // size, mtime, hash and the binary test
};

// The file opened once, hashed, measured after the read and probed from its start.
Look look_at(const fs::path& root, const mirror::MirrorPath& m) {
  mirror::MirrorFileHash h = mirror::hash_mirror_file_blocking(root, m);
  Look out;
  out.presence = h.outside ? Presence::outside : h.exists ? Presence::present : Presence::missing;
  if (!h.hash) return out;
  LocalChangePayload c;
  c.size = static_cast<std::uint64_t>(h.st.st_size);
  c.mtime = mtime_seconds(static_cast<std::int64_t>(h.st.st_mtim.tv_sec), static_cast<std::int64_t>(h.st.st_mtim.tv_nsec));
  c.content_hash = std::move(h.hash).value();
  // One read from the start of the file; a failed read counts as no bytes.
  std::array<char, BINARY_PROBE_BYTES> buf{};
  const ssize_t n = ::pread(h.fd.get(), buf.data(), buf.size(), 0);
  c.is_binary = n > 0 && mirror::is_binary_content(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  out.change = std::move(c);
  return out;
}

std::string change_kind_text(FolderEventKind k) {
  switch (k) {
    case FolderEventKind::create: return "create";
    case FolderEventKind::modify: return "modify";
    default: return "other";
  }
}

bool is_change(FolderEventKind k) {
  return k == FolderEventKind::create || k == FolderEventKind::modify ||
         k == FolderEventKind::other;
}

class Loop {
 public:
  Loop(std::shared_ptr<EventSink> app, std::string game_id, fs::path root,
       mirror::EngineKind kind, KnownHashesRef known)
      : app_(std::move(app)),
        game_id_(std::move(game_id)),
        root_(std::move(root)),
        kind_(kind),
        known_(std::move(known)) {}

  rt::Task<void> run(rt::QueueReceiver<platform::WatchItem>& events, rt::CancelReceiver& cancel) {
    for (;;) {
      std::size_t which;
      if (due_.empty()) {
        which = co_await rt::select(cancel, events);
      } else {
        rt::Deadline next(due_.begin()->first);
        which = co_await rt::select(cancel, events, next);
      }
      if (which == 0) co_return;
      if (which == 2) {
        co_await run_deferred();
        continue;
      }
      std::optional<platform::WatchItem> item = events.try_recv();
      if (!item) co_return;  // every sender is gone: the folder watcher was dropped
      if (auto* e = std::get_if<platform::WatchError>(&*item)) {
        emit(kWatcherErrorEvent, to_json(WatcherErrorPayload{game_id_, e->text()}));
        continue;
      }
      auto& ev = std::get<platform::FolderEvent>(*item);
      for (const fs::path& p : ev.paths) co_await handle_path(p, ev.kind);
    }
  }

 private:
  // A path the debounce dropped: it is looked at again once its window has passed, so
  // that the last content written within the window is the one reported.
  struct Deferred {
    mirror::MirrorPath mirror;
    FolderEventKind kind;
    rt::Clock::time_point seen;  // when the loop reached the latest dropped notification
    rt::Clock::time_point due;
  };

  bool filtered_out(const mirror::MirrorPath& m) const {
    if (mirror::is_protected_path_for_engine(kind_, m)) return true;
    if (mirror::is_readonly_path_for_engine(kind_, m)) return true;
    if (auto ext = last_extension(m); ext && *ext == "import") return true;
    return !mirror::is_allowed_file(kind_, m);
  }

  rt::Task<void> handle_path(const fs::path& p, FolderEventKind k) {
    std::optional<mirror::MirrorPath> m = mirror::relative_mirror_path(root_, p);
    if (!m || filtered_out(*m)) co_return;

    const auto now = rt::Clock::now();
    const auto window = rt::scaled(std::chrono::milliseconds(DEBOUNCE_WINDOW_MS));
    if (auto it = last_seen_.find(p); it != last_seen_.end()) {
      auto since = std::max(now - it->second, rt::Clock::duration::zero());
      if (since < window) {
        defer(p, std::move(*m), k, now, it->second + window);
        co_return;
      }
    }
    last_seen_[p] = now;
    undefer(p);  // this look covers whatever was held back
    if (is_change(k)) {
      co_await rt::sleep(rt::scaled(std::chrono::milliseconds(CHANGE_SETTLE_MS)));
      co_await change_steps(p, *m, k, false);
    } else if (k == FolderEventKind::remove) {
      co_await rt::sleep(rt::scaled(std::chrono::milliseconds(REMOVE_SETTLE_MS)));
      co_await removal_steps(p, *m, false);
    }
  }

  void defer(const fs::path& p, mirror::MirrorPath m, FolderEventKind k, rt::Clock::time_point now,
             rt::Clock::time_point due) {
    if (!is_change(k) && k != FolderEventKind::remove) return;  // nothing to look at again
    auto it = deferred_.find(p);
    if (it == deferred_.end()) {
      deferred_.emplace(p, Deferred{std::move(m), k, now, due});
      due_.emplace(due, p);
    } else {
      it->second.kind = k;
      it->second.seen = now;
    }
  }

  void undefer(const fs::path& p) {
    auto it = deferred_.find(p);
    if (it == deferred_.end()) return;
    due_.erase(std::make_pair(it->second.due, p));
    deferred_.erase(it);
  }

  rt::Task<void> run_deferred() {
    auto first = due_.begin();
    fs::path p = first->second;
    due_.erase(first);
    auto it = deferred_.find(p);
    Deferred d = std::move(it->second);
    deferred_.erase(it);

    auto now = rt::Clock::now();
    last_seen_[p] = now;
    // The settle wait counts from the dropped notification; usually it has long passed.
    const bool change = is_change(d.kind);
    auto settle = rt::scaled(std::chrono::milliseconds(change ? CHANGE_SETTLE_MS : REMOVE_SETTLE_MS));
    if (auto left = d.seen + settle - now; left > rt::Clock::duration::zero()) {
      co_await rt::sleep(left);
    }
    if (change) {
      co_await change_steps(p, d.mirror, d.kind, true);
    } else {
      co_await removal_steps(p, d.mirror, true);
    }
  }

  // A second look that finds the path still gone after this loop reported it gone, with
  // nothing recorded for it since, has nothing new to tell.
  rt::Task<bool> already_reported_gone(const fs::path& p, const mirror::MirrorPath& m) {
    if (!gone_.count(p)) co_return false;
    std::optional<std::string> known = co_await known_hash(*known_, game_id_, m);
    co_return !known.has_value();
  }

  rt::Task<void> report_delete(const fs::path& p, const mirror::MirrorPath& m) {
    co_await forget_known_hash(*known_, game_id_, m);
    emit(kLocalDeleteEvent, to_json(LocalDeletePayload{game_id_, m}));
    gone_.insert(p);
  }

  rt::Task<void> change_steps(const fs::path& p, const mirror::MirrorPath& m, FolderEventKind k,
                              bool second_look) {
    // Jobs are named: g++ 12 destroys a lambda temporary in a co_await operand twice.
    auto look_job = [root = root_, m] { return look_at(root, m); };
    Look look = co_await rt::run_blocking(std::move(look_job));
    if (look.presence == Presence::outside) co_return;
    if (look.presence == Presence::missing) {
      if (second_look) {
        bool nothing_new = co_await already_reported_gone(p, m);
        if (nothing_new) co_return;
      }
      log::info(kLogTarget, "[watcher] LOCAL_DELETE " + m + " (vanished after Modify)");
      co_await report_delete(p, m);
      co_return;
    }
    gone_.erase(p);
    if (!look.change) co_return;
    LocalChangePayload& payload = *look.change;
    std::optional<std::string> known = co_await known_hash(*known_, game_id_, m);
    if (known && *known == payload.content_hash) co_return;  // the echo of our own write, or nothing new
    // Before the event: a push of this very content and its echo find the hash known.
    co_await record_known_hash(*known_, game_id_, m, payload.content_hash);
    payload.game_id = game_id_;
    payload.path = m;
    payload.kind = change_kind_text(k);
    emit(kLocalChangeEvent, to_json(payload));
  }

  rt::Task<void> removal_steps(const fs::path& p, const mirror::MirrorPath& m, bool second_look) {
    auto presence_job = [root = root_, m] { return presence(root, m); };
    const Presence now = co_await rt::run_blocking(std::move(presence_job));
    if (now == Presence::outside) co_return;
    if (now == Presence::present) {
      gone_.erase(p);
      log::debug(kLogTarget, "[watcher] dropping spurious Remove for " + m +
                                 " (file still exists \xE2\x80\x94 atomic rename echo)");
      co_return;
    }
    if (second_look) {
      bool nothing_new = co_await already_reported_gone(p, m);
      if (nothing_new) co_return;
    }
    log::info(kLogTarget, "[watcher] LOCAL_DELETE " + m);
    co_await report_delete(p, m);
  }

  void emit(std::string_view event, std::string payload) {
    if (!app_) return;
    try {
      app_->emit_all(event, std::move(payload));
    } catch (...) {
      // A failed emit changes nothing for the loop.
    }
  }

  std::shared_ptr<EventSink> app_;
  std::string game_id_;
  fs::path root_;
  mirror::EngineKind kind_;
  KnownHashesRef known_;
  // Compared component by component, as paths.
  std::map<fs::path, rt::Clock::time_point> last_seen_;
  std::map<fs::path, Deferred> deferred_;
  std::set<std::pair<rt::Clock::time_point, fs::path>> due_;
  std::set<fs::path> gone_;  // paths whose latest report was a deletion
};

}  // namespace

std::string to_json(const LocalChangePayload& p) {
  nlohmann::ordered_json j;
  j["game_id"] = p.game_id;
  j["path"] = p.path;
  j["size"] = p.size;
  j["mtime"] = p.mtime;
  j["content_hash"] = p.content_hash;
  j["is_binary"] = p.is_binary;
  j["kind"] = p.kind;
  return dump(j);
}

std::string to_json(const LocalDeletePayload& p) {
  nlohmann::ordered_json j;
  j["game_id"] = p.game_id;
  j["path"] = p.path;
  return dump(j);
}

std::string to_json(const WatcherErrorPayload& p) {
  nlohmann::ordered_json j;
  j["game_id"] = p.game_id;
  j["message"] = p.message;
  return dump(j);
}

double mtime_seconds(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return 0.0;
  return static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9;
}

std::optional<std::string_view> last_extension(std::string_view mirror_path) {
  std::size_t slash = mirror_path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? mirror_path : mirror_path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

rt::Task<void> run_mirror_watcher(std::shared_ptr<EventSink> app, std::string game_id,
                                  std::filesystem::path mirror_folder, mirror::EngineKind kind,
                                  rt::QueueReceiver<platform::WatchItem> events,
                                  KnownHashesRef known_hashes, rt::CancelReceiver cancel) {
  Loop loop(std::move(app), std::move(game_id), std::move(mirror_folder), kind,
            std::move(known_hashes));
  co_await loop.run(events, cancel);
}

}  // namespace velmor::watcher
