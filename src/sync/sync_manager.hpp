#pragma once
// The process-wide registry of sync sessions, at most one per game id, and the records a
// session shares with the commands, the dispatch and the data-plane transfers.
//
// A file edit ("put_file", "delete_file") that a caller handed over successfully is never
// lost silently: what is still queued when a session is stopped, replaced or ends by
// itself moves into the outbox, in queue order, before the stop returns. That includes
// the one message whose send is still under way: its row goes in first and is taken
// out again if the send then succeeds.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mirror/rules.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/cancel.hpp"
#include "runtime/queue.hpp"
#include "runtime/result.hpp"
#include "runtime/select.hpp"
#include "store/state_store.hpp"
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

// A put or delete as an outbox row; nothing for "subscribe" and "get_file". Fails with
// "bad base64 in outbox: {}" or the store's text, storing nothing.
Status queue_local_change(store::StateStore& store, std::string_view game_id, const ClientMessage& message);

// How the send of a taken message ended.
enum class Settled { sent, unsent, dropped };

namespace detail {
// The outgoing queue's receiving end, reachable from both the task and the handle so that
// whoever closes it first can move what is left into the outbox.
struct Outbound {
  Outbound(rt::QueueReceiver<ClientMessage> rx, std::shared_ptr<store::StateStore> store, std::string game_id);

  // Refuses further sends and keeps every queued put/delete in the outbox, the taken one
  // (send still under way) first. Once this returns (from any thread), every message
  // accepted by the queue is in the outbox or was sent.
  void retire();
  // For a message refused by the closed queue: into the outbox after everything retired
  // before it.
  Status keep(const ClientMessage& message);
  // The next message, held here until settle(); nullptr when none is queued.
  const ClientMessage* take();
  void settle(Settled how);

  rt::QueueReceiver<ClientMessage> rx;
  const std::shared_ptr<store::StateStore> store;
  const std::string game_id;

 private:
  // Held from closing the queue until its leftovers are written, so that a sender that
  // saw the queue closed writes its row after them; also orders take/settle against it.
  std::mutex mu_;
  bool retired_ = false;
  std::optional<ClientMessage> taken_;
  // The row retire() wrote for `taken_`. Row ids are never reused, so deleting it later
  // cannot touch another edit, even after the game's rows were cleared.
  std::optional<std::int64_t> taken_row_;
};
}  // namespace detail

// The session task's end of the outgoing queue. Dropping it closes the queue for senders
// ("Sync session is closed") and keeps what is left in the outbox.
class SessionInbox {
 public:
  SessionInbox() = default;
  explicit SessionInbox(std::shared_ptr<detail::Outbound> out) : out_(std::move(out)) {}
  ~SessionInbox();
  SessionInbox(SessionInbox&&) noexcept = default;
  SessionInbox& operator=(SessionInbox&& o) noexcept;
  SessionInbox(const SessionInbox&) = delete;
  SessionInbox& operator=(const SessionInbox&) = delete;

  // For select: ready when a message is queued or the queue is finished.
  rt::Source& source();
  // The next message, or nullptr when none is queued. It stays valid, and counts as
  // accepted but unsent, until settle(): a stop meanwhile keeps it in the outbox.
  const ClientMessage* take();
  // Ends the taken message: sent (any row kept for it goes), unsent (a put or delete
  // stays in, or goes to, the outbox ahead of the queue), or dropped (cannot be written).
  void settle(Settled how);
  // Empty, and no more messages can come (handle dropped or session stopped).
  bool finished() const;

 private:
  std::shared_ptr<detail::Outbound> out_;
};

// The map's value. Move-only: the queue's only sending end lives here.
struct SessionHandle {
  std::optional<rt::CancelSender> cancel;
  rt::QueueSender<ClientMessage> outbound;
  SessionSharedRef shared;
  std::shared_ptr<detail::Outbound> pending;  // to move unsent edits to the outbox on stop

  SessionHandle() = default;
  SessionHandle(SessionHandle&&) noexcept = default;
  SessionHandle& operator=(SessionHandle&&) noexcept = default;
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;
};

// The two sides of a new session: the handle for the map, and the receiving ends the
// session task takes over.
struct SessionEnds {
  SessionHandle handle;
  SessionInbox inbox;
  rt::CancelReceiver cancel;
};
SessionEnds make_session_ends(SessionSharedRef shared, std::shared_ptr<store::StateStore> store);

class SyncManager {
 public:
  explicit SyncManager(std::shared_ptr<store::StateStore> store);
  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;

  const std::shared_ptr<store::StateStore>& store() const { return store_; }

  // Cancels and removes the game's session; unknown ids are no error. Its unsent edits
  // are in the outbox when this returns.
  rt::Task<void> stop_session(std::string game_id);
  rt::Task<Status> update_session_url(std::string game_id, std::string ws_url);
  rt::Task<Status> send_to_session(std::string game_id, ClientMessage message);
  // To the session's queue, or else to the outbox.
  rt::Task<Status> send_or_enqueue(std::string game_id, ClientMessage message);
  rt::Task<std::optional<mirror::EngineKind>> session_engine_kind(std::string game_id);
  rt::Task<SessionSharedRef> session_shared(std::string game_id);

  // The last step of starting a session: puts the handle into the map. A handle already
  // there is replaced and dropped without a cancel value; its unsent edits go to the
  // outbox first.
  rt::Task<void> register_session(std::string game_id, SessionHandle handle);

 private:
  enum class SendOutcome { queued, no_session, closed };
  struct Attempt {
    SendOutcome outcome;
    std::shared_ptr<detail::Outbound> pending;  // set when closed
  };
  rt::Task<Attempt> try_send(const std::string& game_id, ClientMessage message);

  using Map = std::unordered_map<std::string, SessionHandle>;
  const std::shared_ptr<rt::AsyncLocked<Map>> sessions_;
  const std::shared_ptr<store::StateStore> store_;
};

std::shared_ptr<SyncManager> new_sync_manager(std::shared_ptr<store::StateStore> store);

}  // namespace velmor::sync
