#pragma once
// One game's unsent edits, oldest first, together with the game's outbox rows: one order,
// kept by the sync manager for as long as it runs, whatever sessions come and go. A
// session's connection only reads from it; a start, stop, end or quit moves nothing but
// the connection.
//
// - An edit is appended in its caller's turn, and leaves once the service answered it
//   ("ack", "conflict" or "error") and its row, if it has one, is deleted; or when the
//   game is unlinked.
// - Every edit gets a row, written by the game's chores task (never in a connection's
//   turn), many to a write; an edit's row is written only after every older edit has one,
//   so row ids keep the order; once one cannot be written, every later one waits behind
//   it, and the store is tried again on its own every few seconds.
// - Accepted means durable: an edit is safe once its row is committed, or once the service
//   acked it while nothing of its path could replay before it (no undeleted row, no edit
//   in flight, no row being written: after a kill nothing then goes before it). An edit
//   whose row the store refused is held in memory, and is the one exception.
// - A connection sends the rows of earlier runs first, in id order and a batch at a time
//   until every one was sent once on it, then the edits from the oldest. One send of the
//   game is under way at a time, whatever the connection, so no frame overtakes an older;
//   a live one may carry the small edits queued behind its first, one of a path each, each
//   settled in turn.
//   An edit goes out before its row is committed only when nothing of its path is in
//   flight, being written or undeleted (the service applies one path's edits in order).
// - An edit the service has not answered when its connection ends goes first again on the
//   next (an earlier run's row is read again by the next connection's replay).
// - An ack of an edit supersedes every older unanswered edit of its path sent before it on
//   that connection: they count as answered and are never sent again, so an older content
//   cannot follow a newer one the service took.
// - A row is deleted once its edit was answered and every older row is deleted. After a
//   kill, the next run's replay then sends every newer edit after any it sends again.
// - An edit's content stays in memory while a live connection is to send it, and is left
//   to its row alone otherwise.
// - No call of a connection reads or writes the store but those that say they block.
// - What is left when the sequence goes (a quit) gets its rows, and answered rows are
//   deleted in order, as far as the store lets.
//
// Its files, one job each: edit_sequence.cpp the entries and the answers (what is safe,
// what is superseded, what may go when), edit_rows.cpp the rows (written, deleted, the
// chores task), edit_connection.cpp a connection (the replay, the sends, their ends).
//
// An entry is read from two values: where it is (`Place`) and how it is kept (`Keep`).
// It is accepted (its caller answered) once `Keep` holds it (written, refused, answered), or
// once it was dropped; a request (not an edit) once it went out. An earlier run's row that
// a connection sends is an entry too, from its send on, so every answer has one path.
//
//   place      event                                   next place
//   held       let go (release)                        queued
//   held       taken back (withdraw)                   dropped
//   queued     taken by the current connection         sending
//   queued     taken back (withdraw)                   dropped
//   sending    settled sent                            in_flight (a request: done)
//   sending    settled sent on a replaced connection   queued (first again)
//   sending    settled unsent                          queued (first again)
//   sending    settled dropped                         dropped (its row deleted)
//   sending    answered before the settle              done, on the settle
//   in_flight  answered on its connection              done
//   in_flight  a newer edit of its path acked there    done (superseded)
//   in_flight  its connection ended                    queued, first again (an earlier
//                                                      run's row: dropped, read again)
//   any        unlinked (clear)                        dropped
//
//   keep       event                                   next keep
//   due        the chores task takes it                writing
//   writing    committed                               written (its id)
//   writing    refused                                 refused (with the store's text)
//   refused    the chores task takes it again          writing
//   due, writing, refused
//              answered while nothing of its path      answered (the service's copy holds
//              could replay before it                  it; a row committed later is
//                                                      deleted as answered)
//   answered   its write under way commits             written
//   written    answered, every older row deleted       written (the row is gone, and so
//                                                      is the entry)
//   A request's keep is none throughout. An edit appended with no session that is refused
//   is dropped: it was never accepted, and its caller is told.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/select.hpp"
#include "store/state_store.hpp"
#include "sync/protocol.hpp"

namespace velmor::sync {

// The rows of earlier runs a connection reads at a time, and the content bytes a read
// stops at (a row larger than that comes alone): a replay's memory does not grow with
// the rows' sizes.
inline constexpr std::int64_t OUTBOX_REPLAY_LIMIT = 256;
inline constexpr std::size_t OUTBOX_REPLAY_BYTES = 4u << 20;

// How long a connection waits for an earlier connection's send of the game to end (its
// session was stopped, so it ends at once but for a fault) before taking the send over.
inline constexpr std::chrono::seconds kSendTakeoverWait{5};

// How far apart the store is tried again while it refuses an edit's row, a row's delete,
// or a read of the rows.
inline constexpr std::chrono::seconds kHeldRetryInterval{2};

// An edit left unanswered this long while the service answers later ones on the same
// connection ends that connection: it goes again on the next one (and is superseded there
// if a newer edit of its path was acked), rather than keeping every newer row undeleted.
inline constexpr std::chrono::seconds kAnswerWait{60};

// The longest back-off between reads of the outbox that the store refused.
inline constexpr std::chrono::seconds kReadRetryMax{16};

// How the send of a taken message ended.
enum class Settled { sent, unsent, dropped };

// Edits a stop or a quit could not give a row (the store refused, or an older one's).
struct Unkept {
  std::size_t count = 0;
  std::string error;  // the store's text of the last refusal
};
// "Sync stopped, but {n} unsent edit(s) could not be written to the outbox; they are kept
// until sync starts again: {store text}".
std::string unkept_text(const Unkept& unkept);

// The outbox row of a put or delete; none for the other messages. Fails with "bad base64
// in outbox: {}" or the store's text, storing nothing.
Result<std::optional<std::int64_t>> store_local_change(store::StateStore& store, std::string_view game_id,
                                                      const ClientMessage& message);

class EditSequence final : public std::enable_shared_from_this<EditSequence> {
 public:
  // A message's place in the sequence. As a source it is ready once the message is safe
  // (accepted): an edit durable (its row committed, or answered while nothing of its path
  // could replay before it), refused a row (held in memory) or dropped; another message
  // sent or dropped.
  class Entry;
  using EntryRef = std::shared_ptr<Entry>;

  EditSequence(std::shared_ptr<store::StateStore> store, std::string game_id);
  ~EditSequence();
  EditSequence(const EditSequence&) = delete;
  EditSequence& operator=(const EditSequence&) = delete;

  const std::string& game_id() const { return game_id_; }

  // -- sessions: at most one is attached; the others' connections are finished.
  std::uint64_t attach();
  void detach(std::uint64_t session);
  bool attached(std::uint64_t session);

  // -- callers
  // Appends `message` for `session`, or with no session (0): then it is accepted only
  // with its row, and taken out again when that is refused. A `held` edit is not sent
  // until let go (release) or taken back (withdraw): its caller does a step of its own
  // once the row is committed.
  EntryRef append(std::shared_ptr<const ClientMessage> message, std::uint64_t session, bool held = false);
  void release(const EntryRef& entry);
  // Nothing is sent, and its row goes.
  void withdraw(const EntryRef& entry);
  // What its caller is answered once the entry is safe: refused with the store's text when
  // it was appended with no session and has no row.
  Status outcome(const EntryRef& entry);
  // Writes rows oldest first, up to `upto` (every one without it). Blocks on the store:
  // call it on the blocking pool. The result is `upto`'s: refused with the store's text
  // when it was appended with no session and has no row.
  Status write_rows(const EntryRef& upto);
  // A stop: rows for every unsent or unanswered edit, answered rows deleted as far as they
  // go; what is left without a row is counted (and stays, for the next session). Blocks.
  Unkept keep_all();
  // The game was unlinked: every edit goes (its rows go with the game's).
  void clear();

  // Something the store refused is waiting to be tried again.
  bool stalled();
  // For the chores task's wait: it was asked to run again meanwhile.
  bool chores_asked();
  void watch_chores(const std::shared_ptr<rt::Waker>& waker);
  // The store work that is due (deletes of answered rows, refused rows and deletes tried
  // again); true when something is still refused. Blocks on the store.
  bool run_chores();
  // Starts the game's chores task on the current runtime when work is due and none runs:
  // at most one per game, tried again every kHeldRetryInterval while the store refuses.
  // Off the runtime's workers it does nothing (the next call on one, or run_chores, does).
  void kick();

  // -- connections
  class Connection;
  // A new connection of `session`, taking over what older connections sent and got no
  // answer to; the replay of earlier runs' rows starts from the first.
  std::unique_ptr<Connection> connect(std::uint64_t session);

 private:
  friend class Entry;
  friend class Connection;
  // Where an entry is, and how it is kept: the tables above.
  enum class Place { held, queued, sending, in_flight, done, dropped };
  enum class Keep { none, due, writing, written, refused, answered };
  struct RowState {
    bool mine = false;      // written by this run
    bool answered = false;  // its edit was answered: it may go once every older one has
    std::size_t bytes = 0;  // its content, for bounding a delete write
    std::string path;
  };
  // Per path, what could still replay or be applied before a newer edit of it: undeleted
  // rows, edits in flight, rows being written.
  void hold_locked(const std::string& path, int by);
  std::size_t holds_locked(const std::string& path) const;
  void add_row_locked(std::int64_t id, RowState row);
  void erase_row_locked(std::int64_t id);
  // Every change of an entry's place goes through it: it keeps the holds. A row write holds
  // its path from the moment it takes an entry to its end, whatever the entry became.
  void move_locked(Entry& e, Place place);

  // Under mu_.
  // The chores task must write its row before any connection may send it.
  bool must_wait_for_row_locked(const Entry& e) const;
  // The service answered the edit: its row may go once the older ones have.
  void answered_locked(Entry& e, std::vector<std::shared_ptr<rt::Waker>>& wake);
  void row_answered_locked(std::int64_t row);
  // Unanswered entries of `path` sent on `conn` before `newer` (every one with none), when
  // an edit of that path was acked there: superseded, answered, never sent again.
  void supersede_locked(std::uint64_t conn, const std::string& path, const Entry* newer,
                        std::vector<std::shared_ptr<rt::Waker>>& wake);
  // Something of `e`'s path other than `e` itself is in flight, being written or undeleted.
  bool older_may_replay_locked(const Entry& e) const;
  // No connection sends edits as they come any more.
  void not_live_locked(std::vector<std::shared_ptr<rt::Waker>>& wake);
  // Settled (done or dropped): its caller is woken, and its content let go unless its row
  // is still owed.
  void settle_locked(Entry& e, Place place, std::vector<std::shared_ptr<rt::Waker>>& wake);
  void return_unanswered_locked(std::uint64_t except_conn, std::vector<std::shared_ptr<rt::Waker>>& wake);
  bool chores_due_locked() const;
  std::vector<std::shared_ptr<rt::Waker>> changed_locked();
  void wake_connections();
  // Deletes answered rows oldest first, many in one write, until one is refused or an
  // unanswered one comes (after one write with `one_write`). Blocks on the store; true
  // when the store refused.
  bool delete_answered(bool one_write = false);
  // One row writing pass (under write_mu_): the text of a refusal, if any.
  std::optional<std::string> write_pass(const EntryRef& upto);
  // The rows of `messages` in one write, in order: an id (none: not an edit) or the
  // failure that ends the results. Fewer results than messages when a write filled up.
  std::vector<Result<std::optional<std::int64_t>>> write_batch(
      const std::vector<std::shared_ptr<const ClientMessage>>& messages);
  static rt::Task<void> chores_task(std::weak_ptr<EditSequence> weak);
  // When only deletes are due and rows were just written: the moment they may go.
  std::optional<rt::Clock::time_point> deletes_settle_locked() const;

  const std::shared_ptr<store::StateStore> store_;
  const std::string game_id_;

  std::mutex write_mu_;   // one row writer at a time, so rows keep the order
  std::mutex delete_mu_;  // one deleter at a time, so deletes keep the order
  std::mutex mu_;         // everything below; never held across a store call
  std::deque<EntryRef> pending_;    // not sent on the current connection, oldest first
  std::deque<EntryRef> in_flight_;  // sent, not answered yet, in send order
  std::deque<EntryRef> rowless_;    // edits that may still need a row, oldest first
  std::map<std::int64_t, RowState> rows_;  // rows in the outbox this run knows of
  std::map<std::string, int> path_holds_;  // see hold_locked
  std::vector<std::int64_t> drop_rows_;    // rows of messages dropped: deleted at once
  std::vector<std::int64_t> bump_rows_;    // rows whose send failed: one more attempt
  std::int64_t logged_undeleted_ = 0;      // the last row whose failed delete was logged
  std::uint64_t next_session_ = 0;
  std::uint64_t attached_ = 0;
  std::uint64_t next_connection_ = 0;
  std::uint64_t current_ = 0;  // the newest connection; only it sends
  std::uint64_t sender_ = 0;   // the connection whose send is under way
  std::uint64_t live_ = 0;     // the connection sending edits as they come
  bool rows_refused_ = false;  // an edit waits for a row the store refused
  bool delete_refused_ = false;
  bool rows_due_ = false;      // an edit may be owed its row
  bool chores_running_ = false;
  bool chores_again_ = false;
  rt::WakerList conn_wakers_;  // connections wait on any change of the sequence
  rt::WakerList chores_wakers_;  // the chores task, waiting for a quiet moment
  rt::Clock::time_point last_row_write_{};
};

class EditSequence::Entry final : public rt::Source {
 public:
  bool ready() override;
  void watch(const std::shared_ptr<rt::Waker>& waker) override;
  bool safe();
  std::optional<std::int64_t> row();

 private:
  friend class EditSequence;
  friend class Connection;
  // Accepted: its caller may be answered.
  bool safe_locked() const;
  // Answered while an older row of its path could still replay before it: only its own
  // row holds it, and the chores task still owes it.
  bool row_owed() const;
  // The chores task is to write its row (now, or once the store lets it).
  bool row_due() const;
  bool settled() const { return place_ == Place::done || place_ == Place::dropped; }

  EditSequence* seq_ = nullptr;  // its sequence outlives every holder's use
  std::uint64_t session_ = 0;
  bool edit_ = false;
  bool alone_ = false;       // appended with no session: accepted only with its row
  bool replayed_ = false;    // an earlier run's row, sent by a connection's replay
  bool sent_once_ = false;   // a request handed to a connection (its caller may be answered)
  std::string request_id_;
  std::string path_;
  std::shared_ptr<const ClientMessage> message_;  // none while its row holds it
  std::string text_;         // an earlier run's row taken as text: its frame
  std::size_t bytes_ = 0;    // an earlier run's row: its content's size
  Place place_ = Place::queued;
  Keep keep_ = Keep::none;
  std::optional<std::int64_t> row_;      // with written
  std::optional<std::string> refusal_;   // with refused, and kept when dropped for it
  std::uint64_t conn_ = 0;  // sending on, or sent on
  rt::Clock::time_point sent_at_{};
  rt::WakerList wakers_;    // its caller, woken only by its own changes
};

// One connection's view: what to send next, and how each send ended.
class EditSequence::Connection final : public rt::Source {
 public:
  struct Next {
    // read and load are store work the caller runs on the blocking pool (read(), load());
    // replay_over comes once, when the last row of an earlier run went out. finished: the
    // connection is no longer the one that sends (stopped, replaced, or given up on an
    // edit the service read past).
    enum class Kind { none, send, read, load, replay_over, finished };
    Kind kind = Kind::none;
    // With send, valid until settle(): the message, or for a row of an earlier run taken
    // with a text buffer, its frame text (to be moved out and sent as it is).
    const ClientMessage* message = nullptr;
    std::string* text = nullptr;
    bool replayed = false;  // a row of an earlier run
  };

  ~Connection();  // a send still taken counts as unsent; unanswered edits go back
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Ready when take() has something to give. Asking changes nothing.
  bool ready() override;
  void watch(const std::shared_ptr<rt::Waker>& waker) override;
  // When it stops waiting for another connection's send, or tries a refused read again.
  std::optional<rt::Clock::time_point> deadline() override;

  // Still sending the rows of earlier runs (until take() gave replay_over).
  bool replaying();
  // The next thing to do. Never touches the store. With `text_buffer`, a row of an earlier
  // run comes as its frame text, written into that buffer's memory, and its bytes are let
  // go at once: of a row of megabytes the text is then the only copy.
  Next take(std::string* text_buffer = nullptr);
  // While a live edit is taken: the next edit or request that may go beside it in the same
  // write (queued now, its content in memory and at most `bytes`, of a path none of the
  // taken ones has), or none. Each taken one is settled in turn, oldest first.
  Next take_more(std::size_t bytes);
  // Ends the oldest taken message. A sent edit waits for its answer. Never touches the
  // store.
  void settle(Settled how);
  // The service answered `request_id` on this connection: its edit is received (also when
  // the answer comes before its send was settled). An ack (`acked`) also supersedes the
  // older unanswered edits of its path sent before it here.
  void answered(std::string_view request_id, bool acked = true);
  // For Next::Kind::read: the next batch of earlier rows. Blocks on the store.
  void read();
  // For Next::Kind::load: the next edit's content, back from its row. Blocks on the store.
  void load();
  // Live: edits queued now go out as they come; their callers wait a moment for that.
  void set_live(bool live);
  // The rows of earlier runs sent on it so far.
  std::uint64_t replayed() const { return replayed_; }

 private:
  friend class EditSequence;
  Connection(std::shared_ptr<EditSequence> seq, std::uint64_t session, std::uint64_t id)
      : seq_(std::move(seq)), session_(session), id_(id) {}
  enum class Step { none, send, finished, read, load, replay_over, take_over };
  Step step_locked(EntryRef* entry);
  // Another connection's send of the game is under way: when this one takes it over (its
  // session was stopped, so it ends at once but for a fault). None when no other send is.
  std::optional<rt::Clock::time_point> takeover_at_locked() const;
  void take_over_locked();
  void release_taken_locked();
  void backoff_locked(std::optional<rt::Clock::time_point>& at);
  // What is taken and not yet settled, oldest first.
  struct Taken {
    EntryRef entry;
    // The service answered it before its send was settled: the answers are read beside
    // the sends.
    bool answered_early = false;
    bool acked_early = false;
  };
  // The sent entry, answered or waiting for its answer.
  void sent_locked(const Taken& t, std::vector<std::shared_ptr<rt::Waker>>& wake);
  // Whether `e` is one of the taken ones still to be settled here.
  bool taken_here_locked(const Entry& e) const { return e.place_ == Place::sending && e.conn_ == id_; }
  Next taken_locked(const EntryRef& e);

  const std::shared_ptr<EditSequence> seq_;
  const std::uint64_t session_;
  const std::uint64_t id_;
  const rt::Clock::time_point made_at_ = rt::Clock::now();
  bool replaying_ = true;
  bool exhausted_ = false;
  bool reading_ = false;
  std::int64_t cursor_ = 0;
  std::deque<store::OutboxRow> batch_;
  std::uint64_t replayed_ = 0;
  std::optional<rt::Clock::time_point> retry_at_;  // a refused read or load
  std::chrono::milliseconds retry_wait_{0};
  std::deque<Taken> taken_;
  // An edit was left unanswered while later ones were answered: the connection ends.
  bool given_up_ = false;
};

}  // namespace velmor::sync
