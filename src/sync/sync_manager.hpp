#pragma once
// The process-wide registry of sync sessions, at most one per game id, and the records a
// session shares with the commands, the dispatch and the data-plane transfers.
//
// A file edit ("put_file", "delete_file") that a caller handed over successfully is never
// lost silently. An edit accepted into a session's queue is answered once it is sent or
// has an outbox row (rows keep queue order), and the row goes when the message has been
// sent: after a crash the next run replays it, while a new connection of the same run
// skips it and the queue sends it under the caller's request id. What is still queued when a session is stopped, replaced
// or ends by itself stays in the outbox; that includes the one message whose send is
// still under way: its row is taken out if the send then succeeds, and the game's next
// session replays the outbox only once that send has ended, so the edit goes out once.
// An edit the store refuses to keep is held in memory for the game's next session, and a
// stop says how many it holds. Rows are written outside the sessions lock, behind nothing
// and ahead of every later edit of the game.
//
// The outbox keeps each game's edit order: no edit gets a row while an older unsent edit
// of the game has none. The later ones wait in memory behind it, in order, and the older
// one's row is tried again before each later row and at a stop. A row whose message was
// sent but could not be deleted is remembered: it is not replayed while this process
// runs, and its delete is tried again before each replay and at a stop or quit.
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mirror/rules.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/cancel.hpp"
#include "runtime/queue.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "store/state_store.hpp"
#include "sync/protocol.hpp"
#include "watcher/known_hashes.hpp"

namespace velmor::sync {

inline constexpr std::string_view kSyncTarget = "velmor::sync";
inline constexpr std::string_view kSessionClosed = "Sync session is closed";
// An edit queued on a live connection whose send has not ended by then gets its outbox
// copy all the same, so that its caller is answered.
inline constexpr std::chrono::milliseconds kSendBeforeCopy{500};
// How long a new connection's replay, or an edit that finds no session, waits for an
// earlier session of the game to finish the send it had under way at its stop (see
// SessionInbox::replay_gate) before going on as if it had failed.
inline constexpr std::chrono::seconds kReplayGateWait{5};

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
struct Outbound;
}

// The outbox copy of a queued put or delete, written in queue order so that a kill finds
// every accepted edit that was not sent in the outbox. An edit queued on a live connection
// is sent first, its copy written only if the send fails or is slow to end, so that the
// send does not wait for the store nor share the machine with it. Ready once the edit is
// safe: sent, in the outbox, or without a row (refused by the store, or waiting behind an
// older edit that has none; sent from the queue all the same, and kept at a stop).
class OutboxCopy final : public rt::Source {
 public:
  // `after`: the same edit in an earlier session, whose send was under way when that
  // session stopped. Until that send ends this copy is not written; if it got out, this
  // one's message is not sent.
  explicit OutboxCopy(std::shared_ptr<const ClientMessage> message, std::shared_ptr<OutboxCopy> after = nullptr)
      : message_(std::move(message)), after_(std::move(after)) {}
  bool ready() override;
  void watch(const std::shared_ptr<rt::Waker>& waker) override;
  std::optional<std::int64_t> row();
  // How the message's last send ended; none while it has not been taken or is under way.
  std::optional<Settled> settled();

 private:
  friend struct detail::Outbound;
  std::mutex mu_;
  std::shared_ptr<const ClientMessage> message_;  // until written
  std::shared_ptr<OutboxCopy> after_;             // until this session takes it
  bool held_ = false;     // under the queue's copy lock: not to be written unless asked
  bool claimed_ = false;  // being written, or written
  bool done_ = false;
  std::optional<Settled> settled_;
  std::optional<std::int64_t> row_;
  rt::WakerList wakers_;
};

// A message in a session's queue. A put or delete carries its outbox copy (one queued
// here directly is written only when its send fails, or at a stop).
struct Queued {
  template <class M>
    requires std::constructible_from<ClientMessage, M&&>
  Queued(M&& m) : message(std::make_shared<const ClientMessage>(std::forward<M>(m))) {  // NOLINT: implicit
    if (std::holds_alternative<PutFile>(*message) || std::holds_alternative<DeleteFile>(*message))
      copy = std::make_shared<OutboxCopy>(message);
  }
  Queued(std::shared_ptr<const ClientMessage> m, std::shared_ptr<OutboxCopy> copy_)
      : message(std::move(m)), copy(std::move(copy_)) {}

  std::shared_ptr<const ClientMessage> message;  // shared with its copy's writer
  std::shared_ptr<OutboxCopy> copy;
  // The outbox row that keeps it, once written.
  std::optional<std::int64_t> row() const { return copy ? copy->row() : std::nullopt; }
};

// Edits that a stop, a replacement or a session's end could not keep in the outbox (an
// edit whose send was under way counts, whatever that send's outcome).
struct Unkept {
  std::size_t count = 0;
  std::string error;  // the store's text of the last refusal
};
// "Sync stopped, but {n} unsent edit(s) could not be written to the outbox; they are kept
// until sync starts again: {store text}".
std::string unkept_text(const Unkept& unkept);

namespace detail {

// Keeps one game's outbox rows in edit order across its sessions. Rows decided on under
// the sessions lock are written after it is released, so that no other game's call waits
// for the store: each writer takes a turn while it holds the lock and writes once every
// turn before it is done. It also counts sends still under way whose edits a stop kept
// (in a row, or held); a new session's replay waits until the game is quiet (`ready()`),
// so that such an edit is not sent a second time. It holds, oldest first, the edits that
// a stop could not keep, and remembers the rows that were sent but could not be deleted.
class OutboxOrder final : public rt::Source, public std::enable_shared_from_this<OutboxOrder> {
 public:
  class Turn final : public rt::Source {
   public:
    Turn() = default;
    ~Turn();  // done
    Turn(Turn&& o) noexcept;
    Turn& operator=(Turn&& o) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    // Ready once every turn taken before this one is done (an empty turn always is).
    bool ready() override;
    void watch(const std::shared_ptr<rt::Waker>& waker) override;

   private:
    friend class OutboxOrder;
    Turn(std::shared_ptr<OutboxOrder> order, std::uint64_t n) : order_(std::move(order)), n_(n) {}
    void release();
    std::shared_ptr<OutboxOrder> order_;
    std::uint64_t n_ = 0;
  };

  // An edit no queue holds and the outbox has no row for.
  struct Held {
    std::shared_ptr<const ClientMessage> message;
    // Its copy in the session that was sending it when a stop held it: until that send
    // ends the edit gets no row, and if it got out the edit is dropped.
    std::shared_ptr<OutboxCopy> sending;
  };

  Turn take_turn();
  // A send is under way whose edit a stop kept.
  void send_begins();
  void send_ends();

  // Edits the store refused to keep (or that wait behind one), for the game's next
  // session; `why` is the store's text.
  void hold(Held held, std::string why);
  // Puts back, ahead of any held since, what take_held() gave and could not be kept.
  void hold_again(std::vector<Held> held);
  std::vector<Held> take_held();
  // The store's text of the refusal that holds them.
  std::string held_error();
  // One of them waits for the end of its send.
  bool held_send_pending();

  // A row whose message was sent but whose delete failed: it is not to be replayed.
  void spent(std::int64_t row);
  bool is_spent(std::int64_t row);
  // Tries their deletes again.
  void delete_spent(store::StateStore& store);

  // Quiet: no turn outstanding and no such send under way.
  bool ready() override;
  void watch(const std::shared_ptr<rt::Waker>& waker) override;
  // Ready when no such send is under way.
  rt::Source& sends_ended() { return sends_ended_; }

 private:
  void finish(std::uint64_t n);
  struct SendsEnded final : rt::Source {
    explicit SendsEnded(OutboxOrder& o) : order(o) {}
    bool ready() override;
    void watch(const std::shared_ptr<rt::Waker>& waker) override;
    OutboxOrder& order;
  };

  std::mutex mu_;
  std::uint64_t next_ = 0;               // the next turn handed out
  std::uint64_t serving_ = 0;            // every turn below it is done
  std::set<std::uint64_t> done_ahead_;   // done while a turn before them was not
  std::size_t sending_ = 0;
  rt::WakerList wakers_;
  std::deque<Held> held_;
  std::string held_error_;
  std::set<std::int64_t> spent_;
  SendsEnded sends_ended_{*this};
};

// The outgoing queue's receiving end, reachable from both the task and the handle so that
// whoever closes it first can move what is left into the outbox. As a source it is ready
// when a message is queued or to be sent again, or the queue is finished.
struct Outbound final : rt::Source, std::enable_shared_from_this<Outbound> {
  Outbound(rt::QueueReceiver<Queued> rx, std::shared_ptr<store::StateStore> store, std::string game_id,
           std::shared_ptr<OutboxOrder> order);
  ~Outbound();

  bool ready() override;
  void watch(const std::shared_ptr<rt::Waker>& waker) override;
  // Empty, and no more messages can come.
  bool finished();

  // Refuses further sends and sets aside what is queued. It never waits for the store,
  // so it may run under the sessions lock; write_leftovers() then puts it on the outbox.
  void close();
  // Closes if still open and keeps every set-aside put/delete in the outbox, the taken one
  // (send still under way, or failed since the close) first. Once this returns (from any
  // thread), every message accepted by the queue is in the outbox, was sent, or is held
  // by `order` for the next session; the result counts those held (the same every call).
  Unkept write_leftovers();
  // The task is gone: a taken message whose send never ended counts as unsent, then
  // write_leftovers().
  void task_ends();
  // The outbox copy of a put or delete about to be queued here, written on the blocking
  // pool behind the copies queued before it. Once written its row is owned (skipped by the
  // replay) until its message is settled or left over; none when the store refused it.
  // A held copy is written only once released, or when the connection is no longer live.
  std::shared_ptr<OutboxCopy> copy_later(std::shared_ptr<const ClientMessage> message, const rt::Executor& blocking,
                                         bool held);
  void release(OutboxCopy& copy);
  // Live: the session sends what is queued as it comes. Leaving it releases every copy.
  void set_live(bool live);
  bool is_live() const { return live_; }
  // The same, written before this returns (with every copy queued before it).
  std::shared_ptr<OutboxCopy> copy_now(std::shared_ptr<const ClientMessage> message,
                                       std::shared_ptr<OutboxCopy> after = nullptr);
  // Writes every copy queued so far, on this thread.
  void write_copies();
  // The row no longer stands for a queued message: the replay may send it.
  void disown(std::int64_t row);
  // The copy's message was never queued here: it is kept some other way.
  void abandon(const std::shared_ptr<OutboxCopy>& copy);
  // The oldest `max_rows` rows of the game, less those owned here and those sent already.
  Result<std::vector<store::OutboxRow>> replay_rows(std::int64_t max_rows);
  // Deletes the row of a message that was sent; one that stays is remembered as sent.
  void delete_sent(std::int64_t row);
  // For a message refused by the closed queue: into the outbox after the leftovers.
  Status keep(const ClientMessage& message);
  // The next message, held here until settle(); nullptr when none is queued.
  const ClientMessage* take();
  void settle(Settled how);

  rt::QueueReceiver<Queued> rx;
  const std::shared_ptr<store::StateStore> store;
  const std::string game_id;
  const std::shared_ptr<OutboxOrder> order;

 private:
  // One stop's keeping of what is left, oldest first: once an edit cannot be kept, every
  // later one is held behind it without a try.
  struct Pass {
    std::optional<std::string> blocked;  // the store's text
  };
  Unkept write_leftovers_locked();
  void settle_locked(Settled how);
  bool is_closed();
  // Into the outbox, or else counted in `unkept_` and held for the next session.
  std::optional<std::int64_t> keep_or_hold(Pass& pass, const std::shared_ptr<const ClientMessage>& m,
                                           std::shared_ptr<OutboxCopy> sending);

  // Held for take/settle and every store write, so that the leftovers' rows come before
  // a sender's that saw the queue closed.
  std::mutex mu_;
  // Held only to close and set aside, never across a store call. Taken after `mu_`.
  std::mutex set_aside_mu_;
  bool closed_ = false;
  std::vector<Queued> leftovers_;

  bool written_ = false;
  Unkept unkept_;
  std::optional<Queued> taken_;
  // The taken message is held (no row) by the stop, which counted it: its send's end
  // decides whether it stays held.
  bool taken_held_ = false;
  // Taken and not sent, without a row: the next take() gives it first (so the next
  // connection sends it ahead of the queue), or a stop keeps it first.
  std::optional<Queued> again_;
  std::atomic<bool> has_again_ = false;
  // The row that keeps `taken_` once its copy is written, or the one write_leftovers()
  // wrote. Row ids are never reused, so deleting it later cannot touch another edit, even
  // after the game's rows were cleared.
  std::optional<std::int64_t> taken_row();
  bool counted_ = false;  // the taken message is counted in `order` as a send under way

  // Copies not written yet, oldest first; one is written at a time, by the blocking pool's
  // writer or by whoever needs them written now.
  void write_one(const std::shared_ptr<OutboxCopy>& copy);
  void drain_copies(bool wait);
  std::shared_ptr<OutboxCopy> queue_copy(std::shared_ptr<const ClientMessage> message, bool held,
                                         std::shared_ptr<OutboxCopy> after);
  void post_writer_locked();
  std::optional<rt::Executor> blocking_;
  std::atomic<bool> live_ = false;
  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::deque<std::shared_ptr<OutboxCopy>> jobs_;
  bool job_running_ = false;
  bool writer_posted_ = false;

  // Held while a copy is written and owned, and while the replay reads its batch, so that
  // a row is either owned before the read or not in the batch. Taken after `mu_`.
  std::mutex copies_mu_;
  std::set<std::int64_t> copies_;
  // Unsent edits of this queue without a row, oldest first (under `copies_mu_`).
  std::deque<std::shared_ptr<OutboxCopy>> rowless_;
  // Writes the rows of the edits held for the game, then of `rowless_`, oldest first;
  // the store's text when one is left without a row (every later edit waits then).
  std::optional<std::string> write_older_locked();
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

  // For select: ready when a message is queued (or to be sent again) or the queue is
  // finished.
  rt::Source& source();
  // The next message, or nullptr when none is queued. It stays valid, and counts as
  // accepted but unsent, until settle(): a stop meanwhile keeps it in the outbox.
  const ClientMessage* take();
  // Ends the taken message: sent (any row kept for it goes), unsent (a put or delete
  // stays in, or goes to, the outbox ahead of the queue), or dropped (cannot be written).
  void settle(Settled how);
  // Empty, and no more messages can come (handle dropped or session stopped).
  bool finished() const;
  // The live loop is running (or has stopped): see Outbound::set_live.
  void set_live(bool live);
  // Ready when no earlier session of the game still writes rows or sends one of them:
  // the replay reads the outbox after that.
  rt::Source& replay_gate();
  // The replay's batch: the oldest rows, less those whose messages wait in this queue
  // and those sent already whose deletes failed (tried again first).
  Result<std::vector<store::OutboxRow>> replay_rows(std::int64_t max_rows);
  // A replayed row was sent: out of the outbox, or remembered as sent.
  void delete_sent(std::int64_t row);

 private:
  std::shared_ptr<detail::Outbound> out_;
};

// The map's value. Move-only: the queue's only sending end lives here.
struct SessionHandle {
  std::optional<rt::CancelSender> cancel;
  rt::QueueSender<Queued> outbound;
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
// Without `order`, the session is ordered against no other (the manager's own sessions
// come from SyncManager::new_session_ends).
SessionEnds make_session_ends(SessionSharedRef shared, std::shared_ptr<store::StateStore> store,
                              std::shared_ptr<detail::OutboxOrder> order = nullptr);

class SyncManager {
 public:
  explicit SyncManager(std::shared_ptr<store::StateStore> store);
  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;

  const std::shared_ptr<store::StateStore>& store() const { return store_; }

  // The ends of a new session of the game, ordered against the game's other sessions.
  // Edits an earlier stop could not keep are queued in it first.
  SessionEnds new_session_ends(SessionSharedRef shared);

  // Cancels and removes the game's session; unknown ids are no error. Its unsent edits
  // are in the outbox when this returns; those the store refused are held for the next
  // session, and the result names how many (unkept_text).
  rt::Task<Status> stop_session(std::string game_id);
  // Drops the edits held for the game (its rows are gone too).
  void drop_held(const std::string& game_id);
  rt::Task<Status> update_session_url(std::string game_id, std::string ws_url);
  rt::Task<Status> send_to_session(std::string game_id, ClientMessage message);
  // To the session's queue, or else to the outbox.
  rt::Task<Status> send_or_enqueue(std::string game_id, ClientMessage message);
  rt::Task<std::optional<mirror::EngineKind>> session_engine_kind(std::string game_id);
  rt::Task<SessionSharedRef> session_shared(std::string game_id);

  // The last step of starting a session: puts the handle into the map. A handle already
  // there is replaced and dropped without a cancel value; its unsent edits go to the
  // outbox first, and the result is as for stop_session.
  rt::Task<Status> register_session(std::string game_id, SessionHandle handle);

 private:
  enum class SendOutcome { queued, no_session, closed };
  struct Attempt {
    SendOutcome outcome;
    std::shared_ptr<detail::Outbound> pending;  // set when closed
    detail::OutboxOrder::Turn turn;             // when asked for and not queued
  };
  rt::Task<Attempt> try_send(const std::string& game_id, ClientMessage message, bool want_turn);
  // An edit's first step: the game's open queue (`pending` when there is one, `outcome`
  // queued), else as try_send; a turn in every case.
  rt::Task<Attempt> find_queue(const std::string& game_id);
  // Into that queue if it is still the game's and open.
  rt::Task<bool> push(const std::string& game_id, const std::shared_ptr<detail::Outbound>& into, Queued queued);
  // Held edits first, then the message, into the outbox.
  Status keep_in_outbox(const std::string& game_id, const ClientMessage& message);
  // The leftovers of a handle taken out of the map, written in their turn.
  static rt::Task<Status> write_in_turn(std::shared_ptr<detail::Outbound> leaving, detail::OutboxOrder::Turn turn);
  std::shared_ptr<detail::OutboxOrder> order_for(const std::string& game_id);

  using Map = std::unordered_map<std::string, SessionHandle>;
  const std::shared_ptr<rt::AsyncLocked<Map>> sessions_;
  const std::shared_ptr<store::StateStore> store_;
  // One per game ever seen; never dropped, so every session of a game shares it.
  std::mutex orders_mu_;
  std::unordered_map<std::string, std::shared_ptr<detail::OutboxOrder>> orders_;
};

std::shared_ptr<SyncManager> new_sync_manager(std::shared_ptr<store::StateStore> store);

}  // namespace velmor::sync
