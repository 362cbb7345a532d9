#pragma once
// The task that keeps one game's sync connection: connect with the current URL, subscribe,
// replay the outbox and then send queued messages, while pinging every 20 s and
// dispatching what the server sends, until cancelled. Failed or short-lived connections
// back off, and after five in a row retry once a minute.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "mirror/rules.hpp"
#include "net/ws_client.hpp"
#include "runtime/cancel.hpp"
#include "runtime/event_sink.hpp"
#include "runtime/select.hpp"
#include "store/state_store.hpp"
#include "sync/sync_manager.hpp"
#include "watcher/known_hashes.hpp"

namespace velmor::sync {

inline constexpr std::uint64_t INITIAL_BACKOFF_MS = 500;
inline constexpr std::uint64_t MAX_BACKOFF_MS = 30000;
inline constexpr std::uint64_t DEGRADED_BACKOFF_MS = 60000;
inline constexpr std::uint32_t DEGRADED_AFTER_FAILURES = 5;
inline constexpr std::chrono::seconds SHORT_LIVED_SECS{10};
inline constexpr std::chrono::seconds KEEPALIVE_INTERVAL{20};
// A connection whose keep-alive Ping gets no Pong of its own this long after the service
// took it has failed, and so has one on which the service acknowledges no byte of a send
// for this long.
inline constexpr std::chrono::seconds kPingReplyDeadline{20};
inline constexpr std::size_t FRAME_LOG_CHARS = 200;
// A sent text's buffer is kept for the next one up to this size (an inline put's frame).
inline constexpr std::size_t kSpareTextBytes = 16u << 20;
// The most messages, and their bytes near enough, that go out in one write beside the
// first (which may be larger).
inline constexpr std::size_t kSendRun = 256;
inline constexpr std::size_t kSendRunBytes = 64u << 10;

// The first `max_chars` code points of `text` (an invalid byte counts as one).
std::string_view first_chars(std::string_view text, std::size_t max_chars);

// Returns when the session ends (cancel seen, or a subscription that cannot be written).
// Every duration goes through rt::scaled. `app` must outlive the task and its downloads.
// `ws` is the WebSocket client's TLS set-up (the defaults in the product).
rt::Task<void> run_sync_session(EventSink& app, SessionSharedRef shared, SessionInbox outbound,
                                std::shared_ptr<store::StateStore> store, rt::CancelReceiver cancel,
                                net::WsSettings ws = {});

// Replaces any session of the game with a new one: stops the old, spawns the new task
// detached on the current runtime, then registers its handle. The new session runs
// whatever the result, which is the old one's stop_session (or register_session) error.
rt::Task<Status> start_session(SyncManager& manager, EventSink& app, std::string game_id,
                               std::string engine_game_name, std::filesystem::path local_root,
                               watcher::KnownHashesRef known_hashes, std::string ws_url,
                               mirror::EngineKind engine_kind);

}  // namespace velmor::sync
