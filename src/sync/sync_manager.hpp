#pragma once
// The process-wide registry of sync sessions, at most one per game id, and the records a
// session shares with the commands, the dispatch and the data-plane transfers.
//
// A file edit ("put_file", "delete_file") that a caller handed over successfully is never
// lost silently. Each game's edits are one sequence that outlives its sessions
// (edit_sequence.hpp): an edit is appended in its caller's turn and answered once it is
// durable (its outbox row committed, or acked by the service while no older row could
// replay before it), or once the store refused its row: then it is held in memory and
// tried again, and a stop says how many are held. With no session an edit is accepted
// only with its outbox row. A session's connections send the sequence in order.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "mirror/rules.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/cancel.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "store/state_store.hpp"
#include "sync/edit_sequence.hpp"
#include "sync/protocol.hpp"
#include "watcher/known_hashes.hpp"

namespace velmor::sync {

inline constexpr std::string_view kSyncTarget = "velmor::sync";
inline constexpr std::string_view kSessionClosed = "Sync session is closed";

// "No active sync session for {}".
std::string no_active_session(std::string_view game_id);

// One per started session; lives as long as its longest holder (handle, session task,
// running transfers). Only `ws_url` changes after creation.
struct SessionShared {
  SessionShared(std::string game_id, std::string engine_game_name, std::filesystem::path local_root,
                watcher::KnownHashesRef known_hashes, std::string ws_url, mirror::EngineKind engine_kind);

  const std::string game_id;
  const std::string engine_game_name;
  const std::filesystem::path local_root;
  const watcher::KnownHashesRef known_hashes;
  rt::AsyncLocked<std::string> ws_url;  // holds the access token: never log it
  const mirror::EngineKind engine_kind;

  // A copy of the current URL; the lock is held just for the copy.
  rt::Task<std::string> current_ws_url();
};

using SessionSharedRef = std::shared_ptr<SessionShared>;

// The session task's end of its game's sequence: one connection at a time. Dropping it
// ends the session for senders ("Sync session is closed"); its edits stay in the sequence.
class SessionInbox {
 public:
  SessionInbox() = default;
  SessionInbox(std::shared_ptr<EditSequence> edits, std::uint64_t session)
      : edits_(std::move(edits)), session_(session) {}
  ~SessionInbox();
  SessionInbox(SessionInbox&&) noexcept = default;
  SessionInbox& operator=(SessionInbox&& o) noexcept;
  SessionInbox(const SessionInbox&) = delete;
  SessionInbox& operator=(const SessionInbox&) = delete;

  // A new connection (ending the one before): the replay of earlier runs' rows starts.
  rt::Task<void> connect();
  // The connection ended; a message still taken counts as unsent, and what got no
  // answer goes first on the next.
  void disconnect();
  // For select: ready when next() has something to give.
  rt::Source& source();
  // What the connection does next (connecting first if it is not); with `text_buffer`, a
  // row of an earlier run comes as its frame text (EditSequence::Connection::take).
  EditSequence::Connection::Next next(std::string* text_buffer = nullptr);
  // While a live edit is taken: one more to go in the same write (see Connection).
  EditSequence::Connection::Next take_more(std::size_t bytes);
  // The store work a Next asks for (read, load), on the blocking pool.
  rt::Task<void> run(EditSequence::Connection::Next::Kind kind);
  // For tests that play a session task: the next message to send, doing the store work
  // due before it on the calling thread; nullptr when none. It stays valid, and counts
  // as unsent, until settle().
  const ClientMessage* take();
  void settle(Settled how);
  // The service answered `request_id` ("ack" when `acked`, else "conflict" or "error").
  void answered(std::string_view request_id, bool acked = true);
  // No more messages come: the session was stopped, replaced or ended.
  bool finished();
  bool replaying();
  std::uint64_t replayed();
  void set_live(bool live);

 private:
  EditSequence::Connection& connection();
  std::shared_ptr<EditSequence> edits_;
  std::uint64_t session_ = 0;
  std::unique_ptr<EditSequence::Connection> conn_;
};

// The map's value. Move-only: the cancel sender lives here.
struct SessionHandle {
  std::optional<rt::CancelSender> cancel;
  SessionSharedRef shared;
  std::shared_ptr<EditSequence> edits;
  std::uint64_t session = 0;

  // Queues `message` on the session without waiting for it; false once the session ended.
  bool send(ClientMessage message) const;
  // The session ends for senders: its task has nothing more to serve.
  void close() const;

  SessionHandle() = default;
  SessionHandle(SessionHandle&&) noexcept = default;
  SessionHandle& operator=(SessionHandle&&) noexcept = default;
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;
};

// An edit whose row is committed and that is not sent until let go: its caller does a step
// of its own between (a deletion removes the file). Dropped, it is let go.
class HeldEdit {
 public:
  HeldEdit() = default;
  HeldEdit(std::shared_ptr<EditSequence> edits, EditSequence::EntryRef entry)
      : edits_(std::move(edits)), entry_(std::move(entry)) {}
  ~HeldEdit();
  HeldEdit(HeldEdit&& o) noexcept = default;
  HeldEdit& operator=(HeldEdit&& o) noexcept;
  HeldEdit(const HeldEdit&) = delete;
  HeldEdit& operator=(const HeldEdit&) = delete;
  void release();
  // Nothing is sent, and its row goes.
  void withdraw();

 private:
  std::shared_ptr<EditSequence> edits_;
  EditSequence::EntryRef entry_;
};

// The two sides of a new session: the handle for the map, and the receiving ends the
// session task takes over.
struct SessionEnds {
  SessionHandle handle;
  SessionInbox inbox;
  rt::CancelReceiver cancel;
};
// A session with a sequence of its own (the manager's sessions come from
// SyncManager::new_session_ends).
SessionEnds make_session_ends(SessionSharedRef shared, std::shared_ptr<store::StateStore> store);

class SyncManager {
 public:
  explicit SyncManager(std::shared_ptr<store::StateStore> store);
  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;

  const std::shared_ptr<store::StateStore>& store() const { return store_; }

  // The ends of a new session of the game, on the game's sequence: from now on it is the
  // session that sends the game's edits.
  SessionEnds new_session_ends(SessionSharedRef shared);

  // Cancels and removes the game's session; unknown ids are no error. Its unsent edits
  // have outbox rows when this returns; those the store refused are held for the next
  // session, and the result names how many (unkept_text).
  rt::Task<Status> stop_session(std::string game_id);
  // Drops the game's unsent edits (its rows go with the game's).
  void drop_edits(const std::string& game_id);
  rt::Task<Status> update_session_url(std::string game_id, std::string ws_url);
  rt::Task<Status> send_to_session(std::string game_id, ClientMessage message);
  // An edit, to the session's connection and to the outbox; answered once it is durable.
  rt::Task<Status> send_or_enqueue(std::string game_id, ClientMessage message);
  // An edit appended held: answered once durable (as send_or_enqueue), and sent only when
  // the result is let go.
  rt::Task<Result<HeldEdit>> enqueue_held(std::string game_id, ClientMessage message);
  rt::Task<std::optional<mirror::EngineKind>> session_engine_kind(std::string game_id);
  rt::Task<SessionSharedRef> session_shared(std::string game_id);

  // The last step of starting a session: puts the handle into the map. A handle already
  // there is replaced and dropped without a cancel value; its edits stay in the sequence.
  rt::Task<Status> register_session(std::string game_id, SessionHandle handle);

  // The game's sequence (made on first use, kept while the manager lives).
  std::shared_ptr<EditSequence> edits_of(const std::string& game_id);

 private:
  using Map = std::unordered_map<std::string, SessionHandle>;
  // The game's sequence and session while one is attached; else none and 0.
  static std::pair<std::shared_ptr<EditSequence>, std::uint64_t> attached_sequence(const Map& map,
                                                                                   const std::string& game_id);
  const std::shared_ptr<rt::AsyncLocked<Map>> sessions_;
  const std::shared_ptr<store::StateStore> store_;
  std::mutex edits_mu_;
  std::unordered_map<std::string, std::shared_ptr<EditSequence>> edits_;
};

std::shared_ptr<SyncManager> new_sync_manager(std::shared_ptr<store::StateStore> store);

}  // namespace velmor::sync
