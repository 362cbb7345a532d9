#pragma once
// One game's unsent edits, oldest first, together with the game's outbox rows: one order,
// kept by the sync manager for as long as it runs, whatever sessions come and go. A
// session's connection only reads from it; a start, stop, end or quit moves nothing but
// the connection.
//
// - An edit is appended in its caller's turn, and leaves once it was sent (and its row,
//   if it has one, deleted), or when the game is unlinked.
// - An edit's row is written only after every older edit has one, so row ids keep the
//   order; once one cannot be written, every later one waits behind it.
// - A connection sends the rows of earlier runs first, in id order and a batch at a time
//   until every one was sent once on it, then the edits from the oldest. One send of the
//   game is under way at a time, whatever the connection, so no frame overtakes an older.
// - A sent row is deleted only once every row sent before it is; while one is not, a
//   newer edit goes out only after its own row is written. After a kill, the next run's
//   replay then sends every newer edit after any it sends again.
// - What is left when the sequence goes (a quit) gets its rows, and sent rows are deleted
//   in order, as far as the store lets.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/select.hpp"
#include "store/state_store.hpp"
#include "sync/protocol.hpp"

namespace velmor::sync {

// The rows of earlier runs a connection reads at a time.
inline constexpr std::int64_t OUTBOX_REPLAY_LIMIT = 256;

// How long a connection waits for an earlier connection's send of the game to end (its
// session was stopped, so it ends at once but for a fault) before going on as if it failed.
inline constexpr std::chrono::seconds kReplayGateWait{5};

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
  // (sent, in the outbox, refused a row, or gone), or once the game has no live connection
  // to send it soon.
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
  // with its row, and taken out again when that is refused.
  EntryRef append(std::shared_ptr<const ClientMessage> message, std::uint64_t session);
  // Writes rows oldest first, up to `upto` (every one without it). Blocks on the store:
  // call it on the blocking pool. The result is `upto`'s: refused with the store's text
  // when it was appended with no session and has no row.
  Status write_rows(const EntryRef& upto);
  // A stop: rows for every unsent edit, sent rows deleted as far as they go; what is left
  // without a row is counted (and stays, for the next session). Blocks on the store.
  Unkept keep_all();
  // The game was unlinked: every edit goes (its rows go with the game's).
  void clear();

  // -- connections
  class Connection;
  // A new connection of `session`: sent rows whose delete failed are tried again, and the
  // replay of earlier runs' rows starts from the first. Blocks on the store.
  std::unique_ptr<Connection> connect(std::uint64_t session);

 private:
  friend class Entry;
  friend class Connection;
  struct Taken;

  // Under mu_.
  bool needs_row_locked(const Entry& e, bool older_sent_pending) const;
  void remove_locked(const EntryRef& e);
  std::vector<std::shared_ptr<rt::Waker>> changed_locked();
  void wake_all();
  // Deletes sent rows oldest first until one is refused. Blocks on the store.
  void delete_sent();
  Status delete_row(std::int64_t row);
  // One row writing pass (under write_mu_).
  std::optional<std::string> write_pass(const EntryRef& upto);

  const std::shared_ptr<store::StateStore> store_;
  const std::string game_id_;

  std::mutex write_mu_;   // one row writer at a time, so rows keep the order
  std::mutex delete_mu_;  // one deleter at a time, so deletes keep the order
  std::mutex mu_;         // everything below; never held across a store call
  std::deque<EntryRef> entries_;
  std::deque<std::int64_t> undeleted_;  // rows of sent messages, in send order
  std::int64_t logged_undeleted_ = 0;   // the last one whose failed delete was logged
  std::uint64_t next_session_ = 0;
  std::uint64_t attached_ = 0;
  std::uint64_t next_connection_ = 0;
  std::uint64_t sender_ = 0;  // the connection whose send is under way
  std::uint64_t live_ = 0;    // the connection sending edits as they come
  bool stalled_ = false;      // a connection waits for a row the store refused
  rt::WakerList wakers_;
};

class EditSequence::Entry final : public rt::Source {
 public:
  bool ready() override;
  void watch(const std::shared_ptr<rt::Waker>& waker) override;
  // Sent, in the outbox, or refused a row (then held for a later try).
  bool safe();
  std::optional<std::int64_t> row();

 private:
  friend class EditSequence;
  friend class Connection;
  enum class State { waiting, sending, sent, gone };
  bool safe_locked() const;

  EditSequence* seq_ = nullptr;  // its sequence outlives every holder's use
  std::uint64_t session_ = 0;
  bool edit_ = false;
  bool must_row_ = false;
  std::string request_id_;
  std::shared_ptr<const ClientMessage> message_;  // none while its row holds it
  std::optional<std::int64_t> row_;
  std::optional<std::string> refused_;
  bool writing_ = false;
  State state_ = State::waiting;
  std::uint64_t conn_ = 0;  // sending on
};

// One connection's view: what to send next, and how each send ended.
class EditSequence::Connection final : public rt::Source {
 public:
  struct Next {
    enum class Kind { none, send, write_rows, finished };
    Kind kind = Kind::none;
    const ClientMessage* message = nullptr;  // with send: valid until settle()
    bool replayed = false;                   // a row of an earlier run
  };

  ~Connection();  // a send still taken counts as unsent
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Ready when take() has something to give.
  bool ready() override;
  void watch(const std::shared_ptr<rt::Waker>& waker) override;
  // When it stops waiting for another connection's send.
  std::optional<rt::Clock::time_point> deadline() override;

  // Still sending the rows of earlier runs.
  bool replaying();
  // The next thing to do. May read the store (a batch of rows, or one edit's row).
  Next take();
  // Ends the taken message; a sent row may be deleted here (blocks on the store).
  void settle(Settled how);
  // For Next::Kind::write_rows, and to try again what the store refused: blocks on it.
  void write_rows();
  // Live: edits queued now go out as they come; their callers wait a moment for that.
  void set_live(bool live);
  // The session's stall, if any, may be over: deletes and rows are tried again. Blocks.
  void retry();
  bool stalled();
  // The rows of earlier runs sent on it so far.
  std::uint64_t replayed() const { return replayed_; }

 private:
  friend class EditSequence;
  Connection(std::shared_ptr<EditSequence> seq, std::uint64_t session, std::uint64_t id)
      : seq_(std::move(seq)), session_(session), id_(id) {}
  enum class Step { none, send, write_rows, finished, read, load };
  Step step_locked(EntryRef* entry);
  void read_batch();
  void release_taken_locked();

  const std::shared_ptr<EditSequence> seq_;
  const std::uint64_t session_;
  const std::uint64_t id_;
  bool replaying_ = true;
  bool exhausted_ = false;
  std::int64_t cursor_ = 0;
  std::deque<store::OutboxRow> batch_;
  std::uint64_t replayed_ = 0;
  std::optional<rt::Clock::time_point> waiting_since_;  // for another connection's send
  // What is taken and not yet settled.
  std::optional<std::int64_t> taken_row_;  // the id of a row of an earlier run
  EntryRef taken_entry_;
  std::shared_ptr<const ClientMessage> taken_message_;
};

}  // namespace velmor::sync
