#include "sync/edit_sequence.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>

#include "log/log.hpp"
#include "mirror/base64.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"
#include "sync/outbox_replay.hpp"

namespace velmor::sync {

namespace {

constexpr std::string_view kTarget = "velmor::sync";
// Answered rows deleted in one write, and the content bytes after which a delete write
// takes no more: a delete of large rows wipes their pages, and rows waiting to be written
// (their callers' answers) queue behind it.
constexpr std::size_t kDeleteBatch = 1024;
constexpr std::size_t kDeleteBatchBytes = 16u << 20;
// Rows written in one write, and the content bytes after which a write takes no more.
constexpr std::size_t kRowBatch = 256;
constexpr std::size_t kRowBatchBytes = 16u << 20;

using Wakers = std::vector<std::shared_ptr<rt::Waker>>;

void append_wakers(Wakers& to, rt::WakerList& list) {
  auto taken = list.take();
  to.insert(to.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
}

std::string request_id_of(const ClientMessage& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (requires { v.request_id; }) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v.request_id)>, std::string>) return v.request_id;
        }
        return {};
      },
      m);
}

std::string path_of(const ClientMessage& m) {
  if (const auto* put = std::get_if<PutFile>(&m)) return put->path;
  if (const auto* del = std::get_if<DeleteFile>(&m)) return del->path;
  return {};
}

std::size_t content_bytes(const ClientMessage& m) {
  if (const auto* put = std::get_if<PutFile>(&m)) return put->content.size();
  return 0;
}

// The edit a row of this run stands for, under its caller's request id.
std::optional<ClientMessage> row_message(const store::OutboxRow& row, const std::string& request_id) {
  auto m = outbox_row_message(row);
  if (!m) return m;
  if (auto* put = std::get_if<PutFile>(&*m)) put->request_id = request_id;
  if (auto* del = std::get_if<DeleteFile>(&*m)) del->request_id = request_id;
  return m;
}

// The row id of an earlier run's row as it went out ("outbox-{id}").
std::optional<std::int64_t> replayed_row_id(std::string_view request_id) {
  constexpr std::string_view prefix = "outbox-";
  if (request_id.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view digits = request_id.substr(prefix.size());
  std::int64_t id = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return id;
}

}  // namespace

std::string unkept_text(const Unkept& unkept) {
  std::string s = "Sync stopped, but " + std::to_string(unkept.count) + " unsent edit";
  if (unkept.count != 1) s += "s";
  s += " could not be written to the outbox; they are kept until sync starts again: ";
  s += unkept.error;
  return s;
}

namespace {

// An edit's outbox row; none for a message that is not an edit.
Result<std::optional<store::OutboxInsert>> outbox_insert_of(const ClientMessage& message) {
  if (const auto* put = std::get_if<PutFile>(&message)) {
    store::Bytes bytes;
    if (put->encoding == Encoding::Base64) {
      auto decoded = mirror::base64_decode(put->content);
      if (!decoded) return err("bad base64 in outbox: " + decoded.error());
      bytes.assign(decoded->begin(), decoded->end());
    } else {
      bytes.assign(put->content.begin(), put->content.end());
    }
    return std::optional<store::OutboxInsert>(store::OutboxInsert{std::string(store::kOutboxPut), put->path,
                                                                  std::string(to_string(put->encoding)),
                                                                  std::move(bytes), put->expected_hash});
  }
  if (const auto* del = std::get_if<DeleteFile>(&message)) {
    return std::optional<store::OutboxInsert>(
        store::OutboxInsert{std::string(store::kOutboxDelete), del->path, std::nullopt, std::nullopt, del->expected_hash});
  }
  return std::optional<store::OutboxInsert>();
}

}  // namespace

Result<std::optional<std::int64_t>> store_local_change(store::StateStore& store, std::string_view game_id,
                                                      const ClientMessage& message) {
  auto row = outbox_insert_of(message);
  if (!row) return std::move(row).take_error();
  if (!*row) return std::optional<std::int64_t>();
  auto r = store.enqueue_outbox(game_id, (*row)->op, (*row)->path, (*row)->encoding, (*row)->content,
                                (*row)->expected_hash);
  if (!r) return std::move(r).take_error();
  return std::optional<std::int64_t>(*r);
}

// ---- entries --------------------------------------------------------------------------

bool EditSequence::Entry::safe_locked() const {
  if (!edit_) return was_sent_ || state_ == State::gone;
  if (row_ || refused_ || ack_holds_) return true;
  return state_ == State::gone && !row_owed();
}

bool EditSequence::Entry::row_owed() const {
  // Answered while an older row could still replay before it: only its own row holds it.
  return edit_ && !row_ && answered_ && !ack_holds_;
}

bool EditSequence::Entry::safe() {
  std::lock_guard lk(seq_->mu_);
  return safe_locked();
}

bool EditSequence::Entry::ready() {
  std::lock_guard lk(seq_->mu_);
  return safe_locked();
}

void EditSequence::Entry::watch(const std::shared_ptr<rt::Waker>& waker) {
  std::lock_guard lk(seq_->mu_);
  wakers_.add(waker);
}

std::optional<std::int64_t> EditSequence::Entry::row() {
  std::lock_guard lk(seq_->mu_);
  return row_;
}

// ---- the sequence ---------------------------------------------------------------------

EditSequence::EditSequence(std::shared_ptr<store::StateStore> store, std::string game_id)
    : store_(std::move(store)), game_id_(std::move(game_id)) {}

EditSequence::~EditSequence() {
  // The program is ending: whatever is left is kept for the next run.
  try {
    (void)keep_all();
  } catch (...) {
    // A destructor must not throw; the store's failures are values already.
  }
}

Wakers EditSequence::changed_locked() { return conn_wakers_.take(); }

void EditSequence::wake_connections() {
  Wakers wake;
  {
    std::lock_guard lk(mu_);
    wake = changed_locked();
  }
  rt::WakerList::wake_all(std::move(wake));
}

void EditSequence::gone_locked(Entry& e, Wakers& wake) {
  set_flying_locked(e, false);
  e.state_ = Entry::State::gone;
  if (!e.row_owed()) e.message_.reset();  // its row's writer still needs it
  append_wakers(wake, e.wakers_);
}

std::uint64_t EditSequence::attach() {
  std::uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = attached_ = ++next_session_;
  }
  wake_connections();
  return id;
}

void EditSequence::detach(std::uint64_t session) {
  Wakers wake;
  {
    std::lock_guard lk(mu_);
    if (attached_ == session) attached_ = 0;
    // A request of a session that is gone is not sent by the next one.
    for (const auto& e : pending_)
      if (!e->edit_ && e->session_ == session && e->state_ == Entry::State::waiting) gone_locked(*e, wake);
    append_wakers(wake, conn_wakers_);
  }
  rt::WakerList::wake_all(std::move(wake));
}

bool EditSequence::attached(std::uint64_t session) {
  std::lock_guard lk(mu_);
  return session != 0 && attached_ == session;
}

EditSequence::EntryRef EditSequence::append(std::shared_ptr<const ClientMessage> message, std::uint64_t session,
                                            bool held) {
  auto e = std::make_shared<Entry>();
  e->seq_ = this;
  e->session_ = session;
  e->edit_ = is_edit(*message);
  e->must_row_ = session == 0;
  e->held_ = held && e->edit_;
  e->request_id_ = request_id_of(*message);
  e->path_ = path_of(*message);
  e->message_ = std::move(message);
  Wakers wake;
  {
    std::lock_guard lk(mu_);
    pending_.push_back(e);
    if (e->edit_) {
      rowless_.push_back(e);
      rows_due_ = true;
    }
    wake = changed_locked();
  }
  rt::WakerList::wake_all(std::move(wake));
  // Its row is written by the chores task, beside any send of it.
  if (e->edit_) kick();
  return e;
}

void EditSequence::release(const EntryRef& entry) {
  {
    std::lock_guard lk(mu_);
    entry->held_ = false;
  }
  wake_connections();
}

void EditSequence::withdraw(const EntryRef& entry) {
  Wakers wake;
  {
    std::lock_guard lk(mu_);
    Entry& e = *entry;
    e.held_ = false;
    if (e.state_ == Entry::State::waiting) {
      if (e.row_) {
        erase_row_locked(*e.row_);
        drop_rows_.push_back(*e.row_);
      }
      gone_locked(e, wake);  // a row being written is dropped by its writer
    }
    append_wakers(wake, conn_wakers_);
  }
  rt::WakerList::wake_all(std::move(wake));
  kick();
}

Status EditSequence::outcome(const EntryRef& entry) {
  std::lock_guard lk(mu_);
  const Entry& e = *entry;
  if (e.must_row_ && !e.row_ && e.refused_ && !e.ack_holds_) return err(*e.refused_);
  if (e.refused_ && !e.row_ && !e.ack_holds_ && e.state_ != Entry::State::gone) {
    std::string line = "[sync] queued edit has no outbox copy for game=";
    line.append(game_id_).append(": ").append(*e.refused_);
    log::warn(kTarget, line);
  }
  return {};
}

void EditSequence::hold_locked(const std::string& path, int by) {
  auto it = path_holds_.try_emplace(path, 0).first;
  it->second += by;
  if (it->second <= 0) path_holds_.erase(it);
}

std::size_t EditSequence::holds_locked(const std::string& path) const {
  const auto it = path_holds_.find(path);
  return it == path_holds_.end() ? 0 : static_cast<std::size_t>(it->second);
}

void EditSequence::add_row_locked(std::int64_t id, RowState row) {
  const std::string path = row.path;
  if (rows_.emplace(id, std::move(row)).second) hold_locked(path, 1);
}

void EditSequence::erase_row_locked(std::int64_t id) {
  const auto it = rows_.find(id);
  if (it == rows_.end()) return;
  hold_locked(it->second.path, -1);
  rows_.erase(it);
}

void EditSequence::set_flying_locked(Entry& e, bool flying) {
  const bool was = e.state_ == Entry::State::in_flight;
  if (flying == was) return;
  hold_locked(e.path_, flying ? 1 : -1);
  // Out of flight it waits, until its caller says where it goes.
  e.state_ = flying ? Entry::State::in_flight : Entry::State::waiting;
}

void EditSequence::set_writing_locked(Entry& e, bool writing) {
  if (e.writing_ == writing) return;
  hold_locked(e.path_, writing ? 1 : -1);
  e.writing_ = writing;
}

void EditSequence::row_answered_locked(std::int64_t row) {
  if (auto known = rows_.find(row); known != rows_.end()) known->second.answered = true;
}

void EditSequence::answered_locked(Entry& e, Wakers& wake) {
  set_flying_locked(e, false);
  e.answered_ = true;
  if (e.row_) {
    row_answered_locked(*e.row_);
  } else if (holds_locked(e.path_) == (e.writing_ ? 1u : 0u)) {
    // No row can replay before it after a kill: the service's copy holds it. A row being
    // written for it meanwhile goes as answered.
    e.ack_holds_ = true;
  } else {
    rows_due_ = true;  // it still needs its own row, after the older ones
  }
  gone_locked(e, wake);
}

void EditSequence::supersede_locked(std::uint64_t conn, const std::string& path, const Entry* newer, Wakers& wake) {
  for (const EntryRef& o : in_flight_) {
    if (o.get() == newer) break;
    if (o->state_ != Entry::State::in_flight || o->conn_ != conn || o->path_ != path) continue;
    answered_locked(*o, wake);
  }
}

bool EditSequence::row_due_locked(const Entry& e) const {
  if (!e.edit_ || e.row_ || e.writing_) return false;
  return e.state_ != Entry::State::gone || e.row_owed();
}

bool EditSequence::older_may_replay_locked(const Entry& e) const {
  // Of its path only: the service applies one path's edits in the order it reads them.
  // An edit of the path owed a row has one undeleted before it, so it counts here too.
  return holds_locked(e.path_) > (e.writing_ ? 1u : 0u);
}

void EditSequence::not_live_locked(Wakers& wake) {
  live_ = 0;
  for (const auto& e : pending_) {
    // Callers waiting for a send that will not come soon write their rows; what has one
    // is held by it alone.
    if (e->row_ && e->state_ == Entry::State::waiting) e->message_.reset();
    append_wakers(wake, e->wakers_);
  }
}

bool EditSequence::needs_row_locked(const Entry& e) const {
  if (!e.edit_ || e.row_) return false;
  // Sent ahead of its row, it could be acked and then overtaken, after a kill, by an older
  // row the replay sends again.
  return e.must_row_ || e.needs_row_ || older_may_replay_locked(e);
}

void EditSequence::return_unanswered_locked(std::uint64_t except_conn, Wakers& wake) {
  // What went out and got no answer goes first again, oldest first, with a row from now on.
  for (auto it = in_flight_.rbegin(); it != in_flight_.rend(); ++it) {
    const EntryRef& e = *it;
    if (e->state_ != Entry::State::in_flight || e->conn_ == except_conn) continue;
    set_flying_locked(*e, false);
    e->state_ = Entry::State::waiting;
    if (!e->row_) {
      e->needs_row_ = true;
      rows_due_ = true;
    }
    pending_.push_front(e);
  }
  std::erase_if(in_flight_, [&](const EntryRef& e) { return e->state_ != Entry::State::in_flight; });
  append_wakers(wake, conn_wakers_);
}

std::vector<Result<std::optional<std::int64_t>>> EditSequence::write_batch(
    const std::vector<std::shared_ptr<const ClientMessage>>& messages) {
  using Row = Result<std::optional<std::int64_t>>;
  std::vector<Row> out;
  std::vector<store::OutboxInsert> inserts;
  std::optional<Row> bad;
  std::size_t bytes = 0;
  for (const auto& m : messages) {
    if (bytes >= kRowBatchBytes) break;  // the rest in the next write
    if (!m) {
      bad = err("no message");
      break;
    }
    auto row = outbox_insert_of(*m);
    if (!row) {
      bad = Row(std::move(row).take_error());
      break;
    }
    if (!*row) {
      bad = Row(std::optional<std::int64_t>());  // not an edit
      break;
    }
    bytes += (*row)->content ? (*row)->content->size() : 0;
    inserts.push_back(std::move(**row));
  }
  if (!inserts.empty()) {
    try {
      auto written = store_->enqueue_outbox_rows(game_id_, inserts);
      if (!written) {
        out.push_back(std::move(written).take_error());
        return out;
      }
      for (const std::int64_t id : written->ids) out.push_back(std::optional<std::int64_t>(id));
      if (written->refused) {
        out.push_back(err(std::move(*written->refused)));
        return out;
      }
    } catch (const std::exception& x) {
      out.push_back(err(std::string("outbox write failed: ") + x.what()));
      return out;
    } catch (...) {
      out.push_back(err("outbox write failed"));
      return out;
    }
  }
  if (bad) out.push_back(std::move(*bad));
  return out;
}

std::optional<std::string> EditSequence::write_pass(const EntryRef& upto) {
  std::optional<std::string> blocked;
  bool answered_rows = false;
  for (bool more = true; more;) {
    // The oldest edits without a row, up to `upto`, written together.
    std::vector<EntryRef> batch;
    std::vector<std::shared_ptr<const ClientMessage>> messages;
    {
      std::lock_guard lk(mu_);
      if (upto && !row_due_locked(*upto)) break;
      while (!rowless_.empty() && !rowless_.front()->writing_ && !row_due_locked(*rowless_.front()))
        rowless_.pop_front();
      for (const EntryRef& c : rowless_) {
        if (batch.size() >= kRowBatch) break;
        if (!row_due_locked(*c)) continue;
        set_writing_locked(*c, true);
        batch.push_back(c);
        messages.push_back(c->message_);
        if (c == upto) break;
      }
      if (batch.empty()) {
        if (!upto) rows_due_ = false;  // under the same lock as an append that sets it
        break;
      }
    }
    std::vector<Result<std::optional<std::int64_t>>> rows = write_batch(messages);
    Wakers wake;
    {
      std::lock_guard lk(mu_);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        Entry& e = *batch[i];
        set_writing_locked(e, false);
        if (i >= rows.size()) continue;  // not tried: the next write takes it
        const Result<std::optional<std::int64_t>>& row = rows[i];
        if (batch[i] == upto) more = false;
        if (row && *row) {
          const std::int64_t id = **row;
          const std::size_t bytes = e.message_ ? content_bytes(*e.message_) : 0;
          e.row_ = id;
          e.refused_.reset();
          if (!rowless_.empty() && rowless_.front() == batch[i]) rowless_.pop_front();
          if (e.state_ == Entry::State::gone && !e.answered_) {
            drop_rows_.push_back(id);  // dropped or cleared while its row was written
          } else {
            add_row_locked(id, RowState{true, e.answered_, bytes, e.path_});
            answered_rows = answered_rows || e.answered_;
            // The row holds it now, unless a live connection is about to send it.
            if (e.state_ != Entry::State::sending && (e.state_ != Entry::State::waiting || live_ == 0))
              e.message_.reset();
          }
          append_wakers(wake, e.wakers_);
        } else {
          const std::string text = row ? std::string("not an edit") : row.error();
          if (e.state_ == Entry::State::gone && !e.row_owed()) {
            if (!rowless_.empty() && rowless_.front() == batch[i]) rowless_.pop_front();  // nothing to keep
          } else if (e.must_row_) {
            // Never accepted: its caller is told.
            e.refused_ = text;
            if (!rowless_.empty() && rowless_.front() == batch[i]) rowless_.pop_front();
            gone_locked(e, wake);
          } else {
            e.refused_ = text;
            blocked = text;
            more = false;
            append_wakers(wake, e.wakers_);
          }
        }
      }
      append_wakers(wake, conn_wakers_);
    }
    rt::WakerList::wake_all(std::move(wake));
  }
  Wakers wake;
  {
    std::lock_guard lk(mu_);
    while (!rowless_.empty() && (rowless_.front()->state_ == Entry::State::gone || rowless_.front()->row_))
      rowless_.pop_front();
    if (blocked) {
      rows_refused_ = true;
      for (std::size_t i = 1; i < rowless_.size(); ++i) {
        Entry& c = *rowless_[i];
        if (c.row_ || (c.state_ == Entry::State::gone && !c.row_owed())) continue;
        const bool last = upto.get() == &c;
        // Held behind it; one that needs its row to be accepted is not accepted, and its
        // caller is told.
        c.refused_ = *blocked;
        if (c.must_row_) {
          gone_locked(c, wake);
        } else {
          append_wakers(wake, c.wakers_);
        }
        if (last) break;
      }
    } else if (!upto) {
      rows_refused_ = false;
    }
    append_wakers(wake, conn_wakers_);
  }
  rt::WakerList::wake_all(std::move(wake));
  if (answered_rows) (void)delete_answered(true);
  return blocked;
}

Status EditSequence::write_rows(const EntryRef& upto) {
  {
    std::lock_guard wl(write_mu_);
    std::optional<std::string> blocked = write_pass(upto);
    if (!upto) {
      if (blocked) return err(std::move(*blocked));
      return {};
    }
  }
  std::lock_guard lk(mu_);
  if (upto->row_ || upto->was_sent_) return {};
  if (upto->state_ == Entry::State::gone) {
    if (upto->must_row_ && upto->refused_) return err(*upto->refused_);
    return {};
  }
  if (upto->refused_) {
    if (upto->must_row_) return err(*upto->refused_);
    std::string line = "[sync] queued edit has no outbox copy for game=";
    line.append(game_id_).append(": ").append(*upto->refused_);
    log::warn(kTarget, line);
  }
  return {};
}

Unkept EditSequence::keep_all() {
  (void)delete_answered();
  std::optional<std::string> blocked;
  {
    std::lock_guard wl(write_mu_);
    blocked = write_pass(nullptr);
  }
  (void)delete_answered();
  Unkept unkept;
  std::lock_guard lk(mu_);
  for (const auto& e : rowless_) {
    // One appended with no session meanwhile is its own caller's to tell.
    if (e->row_ || e->must_row_ || (e->state_ == Entry::State::gone && !e->row_owed())) continue;
    const std::string text = e->refused_.value_or(blocked.value_or(std::string()));
    std::string line = "[sync] unsent message not kept in outbox for game=";
    line.append(game_id_).append(": ").append(text);
    log::error(kTarget, line);
    ++unkept.count;
    unkept.error = text;
  }
  return unkept;
}

void EditSequence::clear() {
  std::lock_guard wl(write_mu_);
  std::lock_guard dl(delete_mu_);
  Wakers wake;
  {
    std::lock_guard lk(mu_);
    for (auto* list : {&pending_, &in_flight_, &rowless_})
      for (const auto& e : *list) gone_locked(*e, wake);
    pending_.clear();
    in_flight_.clear();
    rowless_.clear();
    rows_.clear();
    path_holds_.clear();
    drop_rows_.clear();
    bump_rows_.clear();
    rows_refused_ = delete_refused_ = rows_due_ = false;
    append_wakers(wake, conn_wakers_);
  }
  rt::WakerList::wake_all(std::move(wake));
}

bool EditSequence::stalled() {
  std::lock_guard lk(mu_);
  return rows_refused_ || delete_refused_;
}

bool EditSequence::delete_answered(bool one_write) {
  std::lock_guard dl(delete_mu_);
  for (;;) {
    std::vector<std::int64_t> answered;
    std::vector<std::int64_t> dropped;
    {
      std::lock_guard lk(mu_);
      std::size_t bytes = 0;
      for (const auto& [id, state] : rows_) {
        if (!state.answered || answered.size() >= kDeleteBatch || bytes >= kDeleteBatchBytes) break;
        answered.push_back(id);
        bytes += state.bytes;
      }
      dropped.swap(drop_rows_);
    }
    if (answered.empty() && dropped.empty()) return false;
    std::vector<std::int64_t> ids = dropped;
    ids.insert(ids.end(), answered.begin(), answered.end());
    const Status deleted = store_->delete_outbox_rows(ids);
    bool log_it = false;
    std::int64_t first = 0;
    {
      std::lock_guard lk(mu_);
      if (deleted) {
        for (const std::int64_t id : answered) erase_row_locked(id);
        delete_refused_ = false;
      } else {
        drop_rows_.insert(drop_rows_.end(), dropped.begin(), dropped.end());
        delete_refused_ = true;
        first = answered.empty() ? dropped.front() : answered.front();
        log_it = logged_undeleted_ != first;
        logged_undeleted_ = first;
      }
    }
    if (!deleted) {
      if (log_it) {
        // Every row answered after it stays too, so that a replay after a crash sends them
        // all again after it.
        log::warn(kTarget, "[sync] sent outbox row " + std::to_string(first) + " not deleted for game=" + game_id_ +
                               ": " + deleted.error());
      }
      return true;
    }
    wake_connections();
    if (one_write) return false;
  }
}

bool EditSequence::chores_due_locked() const {
  // Refused rows are tried again after the interval, not at once.
  return !drop_rows_.empty() || !bump_rows_.empty() || (rows_due_ && !rows_refused_) ||
         (!rows_.empty() && rows_.begin()->second.answered);
}

bool EditSequence::run_chores() {
  // Rows first: callers wait on them; deletes only hold the outbox's size.
  bool rows = false;
  {
    std::lock_guard lk(mu_);
    rows = rows_due_ || rows_refused_;
  }
  bool refused = false;
  if (rows) {
    std::lock_guard wl(write_mu_);
    refused = write_pass(nullptr).has_value();
  }
  std::vector<std::int64_t> bumps;
  {
    std::lock_guard lk(mu_);
    bumps.swap(bump_rows_);
  }
  for (const std::int64_t id : bumps) (void)store_->bump_outbox_attempts(id);
  // One delete write a turn: the chores task comes round again for the rest, and rows
  // written meanwhile go first.
  return delete_answered(true) || refused;
}

void EditSequence::kick() {
  {
    std::lock_guard lk(mu_);
    if (!chores_due_locked() && !rows_refused_ && !delete_refused_) return;
    if (chores_running_) {
      chores_again_ = true;
      return;
    }
    if (rt::Runtime::current() == nullptr) return;
    chores_running_ = true;
    chores_again_ = false;
  }
  rt::spawn(chores_task(weak_from_this()));
}

rt::Task<void> EditSequence::chores_task(std::weak_ptr<EditSequence> weak) {
  for (;;) {
    {
      std::shared_ptr<EditSequence> self = weak.lock();
      if (!self) co_return;
      {
        std::lock_guard lk(self->mu_);
        self->chores_again_ = false;
      }
      auto job = [self] {
        try {
          return self->run_chores();
        } catch (...) {
          return true;  // tried again after the interval
        }
      };
      const bool refused = co_await rt::run_blocking(std::move(job));
      std::lock_guard lk(self->mu_);
      if (self->chores_again_ || self->chores_due_locked()) continue;
      if (!refused && !self->rows_refused_ && !self->delete_refused_) {
        self->chores_running_ = false;
        co_return;
      }
    }
    // Something is refused: tried again in a while, holding nothing of the sequence.
    rt::Deadline again(rt::scaled(kHeldRetryInterval));
    co_await rt::wait_ready(again);
  }
}

// ---- connections ----------------------------------------------------------------------

std::unique_ptr<EditSequence::Connection> EditSequence::connect(std::uint64_t session) {
  std::uint64_t id;
  {
    Wakers wake;
    std::lock_guard lk(mu_);
    id = ++next_connection_;
    current_ = id;
    // What older connections sent and got no answer to goes first on this one.
    return_unanswered_locked(id, wake);
    rt::WakerList::wake_all(std::move(wake));
  }
  // What the store refused is tried again by the chores task, not here: a row write that
  // waits for the store must not hold a new connection.
  kick();
  return std::unique_ptr<Connection>(new Connection(shared_from_this(), session, id));
}

EditSequence::Connection::~Connection() {
  Wakers wake;
  {
    std::lock_guard lk(seq_->mu_);
    release_taken_locked();
    if (seq_->current_ == id_) {
      seq_->return_unanswered_locked(0, wake);
      seq_->current_ = 0;
    }
    if (seq_->live_ == id_) seq_->not_live_locked(wake);
    append_wakers(wake, seq_->conn_wakers_);
  }
  rt::WakerList::wake_all(std::move(wake));
  // Unanswered edits without a row get theirs now.
  seq_->kick();
}

void EditSequence::Connection::release_taken_locked() {
  if (taken_entry_ && taken_entry_->state_ == Entry::State::sending && taken_entry_->conn_ == id_)
    taken_entry_->state_ = Entry::State::waiting;
  taken_entry_.reset();
  taken_row_.reset();
  taken_message_.reset();
  answered_early_ = false;
  if (seq_->sender_ == id_) seq_->sender_ = 0;
}

bool EditSequence::Connection::replaying() {
  std::lock_guard lk(seq_->mu_);
  return replaying_;
}

void EditSequence::Connection::backoff_locked(std::optional<rt::Clock::time_point>& at) {
  using std::chrono::milliseconds;
  const milliseconds max = std::chrono::duration_cast<milliseconds>(kReadRetryMax);
  retry_wait_ = retry_wait_.count() == 0 ? milliseconds(1000) : std::min(retry_wait_ * 2, max);
  at = rt::Clock::now() + rt::scaled(retry_wait_);
}

EditSequence::Connection::Step EditSequence::Connection::step_locked(EntryRef* entry) {
  EditSequence& s = *seq_;
  if (s.attached_ != session_ || s.current_ != id_ || given_up_) return Step::finished;
  if (s.sender_ != 0 && s.sender_ != id_) {
    // One send of the game at a time: no frame may overtake an older one.
    const auto now = rt::Clock::now();
    if (!waiting_since_ || now - *waiting_since_ < rt::scaled(kSendTakeoverWait)) return Step::none;
    return Step::send;  // take() takes the send over
  }
  if (s.sender_ == id_) return Step::none;
  const bool waiting_retry = retry_at_ && rt::Clock::now() < *retry_at_;
  if (replaying_) {
    if (!batch_.empty()) return Step::send;
    if (reading_ || waiting_retry) return Step::none;
    if (!exhausted_) return Step::read;
    return Step::replay_over;
  }
  for (const auto& e : s.pending_) {
    if (e->state_ == Entry::State::gone) continue;
    if (!e->edit_ && e->session_ != s.attached_) continue;  // a request whose session is gone
    if (e->state_ != Entry::State::waiting || e->held_) return Step::none;
    if (s.needs_row_locked(*e)) return Step::none;  // the chores task writes it
    if (!e->message_) return waiting_retry ? Step::none : Step::load;
    *entry = e;
    return Step::send;
  }
  return Step::none;
}

bool EditSequence::Connection::ready() {
  std::lock_guard lk(seq_->mu_);
  if (taken_entry_ || taken_row_ || reading_) return false;
  EditSequence& s = *seq_;
  if (s.sender_ != 0 && s.sender_ != id_ && !waiting_since_) return true;  // to start the wait
  EntryRef e;
  return step_locked(&e) != Step::none;
}

void EditSequence::Connection::watch(const std::shared_ptr<rt::Waker>& waker) {
  std::lock_guard lk(seq_->mu_);
  seq_->conn_wakers_.add(waker);
}

std::optional<rt::Clock::time_point> EditSequence::Connection::deadline() {
  std::lock_guard lk(seq_->mu_);
  std::optional<rt::Clock::time_point> at;
  if (waiting_since_) at = *waiting_since_ + rt::scaled(kSendTakeoverWait);
  if (retry_at_ && (!at || *retry_at_ < *at)) at = retry_at_;
  return at;
}

EditSequence::Connection::Next EditSequence::Connection::take() {
  for (;;) {
    EntryRef e;
    Wakers wake;
    std::optional<store::OutboxRow> bad;
    {
      std::lock_guard lk(seq_->mu_);
      EditSequence& s = *seq_;
      if (taken_entry_ || taken_row_ || reading_) return {};
      // Tidy the head: what is gone, and requests of sessions that are gone.
      while (!s.pending_.empty()) {
        const EntryRef& f = s.pending_.front();
        if (f->state_ == Entry::State::gone) {
          s.pending_.pop_front();
        } else if (!f->edit_ && f->session_ != s.attached_ && f->state_ == Entry::State::waiting) {
          s.gone_locked(*f, wake);
          s.pending_.pop_front();
        } else {
          break;
        }
      }
      if (s.sender_ != 0 && s.sender_ != id_) {
        const auto now = rt::Clock::now();
        if (!waiting_since_) waiting_since_ = now;
        if (now - *waiting_since_ < rt::scaled(kSendTakeoverWait)) return {};
        log::warn(kTarget, "[sync] replaying the outbox for game=" + s.game_id_ +
                               " while an earlier session's send has not ended");
        for (const auto& p : s.pending_)
          if (p->state_ == Entry::State::sending && p->conn_ == s.sender_) p->state_ = Entry::State::waiting;
        s.sender_ = 0;
      }
      waiting_since_.reset();
      const Step step = step_locked(&e);
      switch (step) {
        case Step::none:
          break;
        case Step::finished:
          rt::WakerList::wake_all(std::move(wake));
          return {Next::Kind::finished};
        case Step::read:
          reading_ = true;
          rt::WakerList::wake_all(std::move(wake));
          return {Next::Kind::read};
        case Step::load:
          rt::WakerList::wake_all(std::move(wake));
          return {Next::Kind::load};
        case Step::replay_over:
          replaying_ = false;
          retry_at_.reset();
          retry_wait_ = std::chrono::milliseconds(0);
          rt::WakerList::wake_all(std::move(wake));
          return {Next::Kind::replay_over};
        case Step::send:
          s.sender_ = id_;
          if (e) {
            e->state_ = Entry::State::sending;
            e->conn_ = id_;
            taken_entry_ = e;
            taken_message_ = e->message_;
            rt::WakerList::wake_all(std::move(wake));
            return {Next::Kind::send, taken_message_.get(), false};
          }
          // A row of an earlier run.
          if (auto m = outbox_row_message(batch_.front())) {
            taken_row_ = batch_.front().id;
            taken_message_ = std::make_shared<const ClientMessage>(std::move(*m));
            rt::WakerList::wake_all(std::move(wake));
            return {Next::Kind::send, taken_message_.get(), true};
          }
          s.sender_ = 0;
          bad = std::move(batch_.front());
          batch_.pop_front();
          s.drop_rows_.push_back(bad->id);
          break;
      }
    }
    rt::WakerList::wake_all(std::move(wake));
    if (!bad) return {};
    log::warn(kTarget, "[sync] unknown outbox op " + bad->op);
    seq_->kick();
  }
}

void EditSequence::Connection::read() {
  // A row being written or deleted must not pass for one of an earlier run, nor go out
  // again once deleted: neither happens while the batch is read and sorted.
  std::lock_guard wl(seq_->write_mu_);
  std::lock_guard dl(seq_->delete_mu_);
  std::int64_t after;
  {
    std::lock_guard lk(seq_->mu_);
    after = cursor_;
  }
  auto rows = seq_->store_->read_outbox_bounded(seq_->game_id_, after, OUTBOX_REPLAY_LIMIT, OUTBOX_REPLAY_BYTES);
  {
    std::lock_guard lk(seq_->mu_);
    reading_ = false;
    if (!rows) {
      // Nothing of this run goes before the rows not read: the read is tried again.
      log::warn(kTarget, "[sync] drain_outbox failed: " + rows.error());
      backoff_locked(retry_at_);
    } else {
      retry_at_.reset();
      retry_wait_ = std::chrono::milliseconds(0);
      if (!rows->more) exhausted_ = true;
      for (auto& r : rows->rows) {
        cursor_ = std::max(cursor_, r.id);
        // This run's rows go out from the sequence, under their callers' request ids; an
        // answered one is not sent again.
        const auto known = seq_->rows_.find(r.id);
        if (known != seq_->rows_.end() && (known->second.mine || known->second.answered)) continue;
        batch_.push_back(std::move(r));
      }
    }
  }
  seq_->wake_connections();
}

void EditSequence::Connection::load() {
  EntryRef e;
  std::int64_t id = 0;
  {
    std::lock_guard lk(seq_->mu_);
    for (const auto& p : seq_->pending_) {
      if (p->state_ == Entry::State::gone || (!p->edit_ && p->session_ != seq_->attached_)) continue;
      if (p->state_ == Entry::State::waiting && !p->message_ && p->row_) {
        e = p;
        id = *p->row_;
      }
      break;
    }
  }
  if (!e) return;
  // Its row holds it: read back, to go under its caller's request id.
  auto row = seq_->store_->get_outbox_row(id);
  Wakers wake;
  bool drop = false;
  {
    std::lock_guard lk(seq_->mu_);
    if (e->state_ != Entry::State::waiting || e->message_) return;
    if (!row || !*row) {
      const std::string text = row ? std::string("row is gone") : row.error();
      log::warn(kTarget, "[sync] outbox row " + std::to_string(id) + " not read for game=" + seq_->game_id_ + ": " +
                             text);
      if (row) {
        seq_->erase_row_locked(id);  // unlinked meanwhile
        seq_->gone_locked(*e, wake);
      } else {
        backoff_locked(retry_at_);
      }
    } else if (auto m = row_message(**row, e->request_id_)) {
      e->message_ = std::make_shared<const ClientMessage>(std::move(*m));
      retry_at_.reset();
      retry_wait_ = std::chrono::milliseconds(0);
    } else {
      log::warn(kTarget, "[sync] unknown outbox op " + (*row)->op);
      seq_->erase_row_locked(id);
      seq_->drop_rows_.push_back(id);
      seq_->gone_locked(*e, wake);
      drop = true;
    }
    append_wakers(wake, seq_->conn_wakers_);
  }
  rt::WakerList::wake_all(std::move(wake));
  if (drop) (void)seq_->delete_answered();
}

void EditSequence::Connection::settle(Settled how) {
  Wakers wake;
  {
    std::lock_guard lk(seq_->mu_);
    EditSequence& s = *seq_;
    if (taken_row_) {
      const std::int64_t id = *taken_row_;
      if (how == Settled::unsent) {
        s.bump_rows_.push_back(id);  // it goes first again on the next connection
      } else {
        if (!batch_.empty() && batch_.front().id == id) batch_.pop_front();
        const std::size_t bytes = taken_message_ ? content_bytes(*taken_message_) : 0;
        const std::string path = taken_message_ ? path_of(*taken_message_) : std::string();
        if (how == Settled::sent && answered_early_) {
          s.add_row_locked(id, RowState{false, false, bytes, path});
          s.row_answered_locked(id);
          if (acked_early_) {
            supersede_replayed_locked(path, 0);
            std::erase_if(replay_in_flight_, [](const ReplayedRow& r) { return r.id == 0; });
          }
          ++replayed_;
        } else if (how == Settled::sent) {
          s.add_row_locked(id, RowState{false, false, bytes, path});
          replay_in_flight_.push_back({id, path, rt::Clock::now()});
          ++replayed_;
        } else {
          s.erase_row_locked(id);
          s.drop_rows_.push_back(id);
        }
      }
    } else if (const EntryRef e = taken_entry_) {
      if (e->state_ == Entry::State::sending && e->conn_ == id_) {
        if (how == Settled::sent && s.current_ != id_) {
          // Out on a connection a newer one replaced: no answer of it is waited for, so it
          // goes again on the newer one, with its row.
          e->state_ = Entry::State::waiting;
          e->was_sent_ = true;
          if (!e->row_ && e->edit_) {
            e->needs_row_ = true;
            s.rows_due_ = true;
          }
          append_wakers(wake, e->wakers_);
        } else if (how == Settled::unsent) {
          e->state_ = Entry::State::waiting;  // first again, on the next connection
        } else {
          if (!s.pending_.empty() && s.pending_.front() == e) s.pending_.pop_front();
          if (how == Settled::dropped) {
            if (e->row_) {
              s.erase_row_locked(*e->row_);
              s.drop_rows_.push_back(*e->row_);
            }
            s.gone_locked(*e, wake);  // a row being written is dropped by its writer
          } else if (e->edit_ && answered_early_) {
            e->was_sent_ = true;
            if (acked_early_) {
              supersede_replayed_locked(e->path_, 0);
              s.supersede_locked(id_, e->path_, nullptr, wake);
              std::erase_if(replay_in_flight_, [](const ReplayedRow& r) { return r.id == 0; });
              std::erase_if(s.in_flight_, [](const EntryRef& o) { return o->state_ != Entry::State::in_flight; });
            }
            s.answered_locked(*e, wake);
          } else if (e->edit_) {
            // Out: it stays until the service answers it.
            s.set_flying_locked(*e, true);
            e->was_sent_ = true;
            e->sent_at_ = rt::Clock::now();
            if (e->row_) e->message_.reset();
            s.in_flight_.push_back(e);
            append_wakers(wake, e->wakers_);
          } else {
            e->was_sent_ = true;
            s.gone_locked(*e, wake);
          }
        }
      }
    }
    taken_entry_.reset();
    taken_row_.reset();
    taken_message_.reset();
    answered_early_ = false;
    acked_early_ = false;
    if (s.sender_ == id_) s.sender_ = 0;
    append_wakers(wake, s.conn_wakers_);
  }
  rt::WakerList::wake_all(std::move(wake));
  seq_->kick();
}

void EditSequence::Connection::supersede_replayed_locked(const std::string& path, std::int64_t before) {
  for (ReplayedRow& r : replay_in_flight_) {
    if (before != 0 && r.id == before) break;
    if (r.id == 0 || r.path != path) continue;
    seq_->row_answered_locked(r.id);
    r.id = 0;
  }
}

void EditSequence::Connection::answered(std::string_view request_id, bool acked) {
  Wakers wake;
  std::optional<std::string> given_up;
  {
    std::lock_guard lk(seq_->mu_);
    EditSequence& s = *seq_;
    const auto long_ago = rt::Clock::now() - rt::scaled(kAnswerWait);
    bool found = false;
    if (auto row = replayed_row_id(request_id)) {
      for (auto it = replay_in_flight_.begin(); it != replay_in_flight_.end(); ++it) {
        if (it->id != *row) continue;
        for (auto old = replay_in_flight_.begin(); old != it && !given_up; ++old)
          if (old->id != 0 && old->sent_at <= long_ago) given_up = "outbox-" + std::to_string(old->id);
        if (acked) supersede_replayed_locked(it->path, *row);
        s.row_answered_locked(*row);
        it->id = 0;
        found = true;
        break;
      }
    }
    if (!found) {
      for (auto it = s.in_flight_.begin(); it != s.in_flight_.end(); ++it) {
        Entry& e = **it;
        if (e.state_ != Entry::State::in_flight || e.conn_ != id_ || e.request_id_ != request_id) continue;
        found = true;
        for (auto old = s.in_flight_.begin(); old != it && !given_up; ++old) {
          const Entry& o = **old;
          if (o.state_ == Entry::State::in_flight && o.conn_ == id_ && o.sent_at_ <= long_ago) given_up = o.request_id_;
        }
        for (const ReplayedRow& r : replay_in_flight_)
          if (!given_up && r.id != 0 && r.sent_at <= long_ago) given_up = "outbox-" + std::to_string(r.id);
        if (acked) {
          // What it followed here of its path is older: the service holds the newer.
          supersede_replayed_locked(e.path_, 0);
          s.supersede_locked(id_, e.path_, &e, wake);
        }
        s.answered_locked(e, wake);
        break;
      }
    }
    std::erase_if(replay_in_flight_, [](const ReplayedRow& r) { return r.id == 0; });
    std::erase_if(s.in_flight_, [](const EntryRef& e) { return e->state_ != Entry::State::in_flight; });
    // The answer read before its send was seen to end: settled as answered when it is.
    if (!found && taken_row_ && replayed_row_id(request_id) == taken_row_) {
      answered_early_ = true;
      acked_early_ = acked;
    }
    if (!found && taken_entry_ && taken_entry_->state_ == Entry::State::sending && taken_entry_->conn_ == id_ &&
        taken_entry_->request_id_ == request_id) {
      answered_early_ = true;
      acked_early_ = acked;
    }
    // The service read past an edit it never answered: it goes again on the next
    // connection, rather than counting as received.
    if (given_up) given_up_ = true;
    append_wakers(wake, s.conn_wakers_);
  }
  rt::WakerList::wake_all(std::move(wake));
  if (given_up)
    log::warn(kTarget, "[sync] no answer to " + *given_up + " for game=" + seq_->game_id_ +
                           " while later edits were answered; reconnecting");
  seq_->kick();
}

void EditSequence::Connection::set_live(bool live) {
  Wakers wake;
  {
    std::lock_guard lk(seq_->mu_);
    if (live) {
      seq_->live_ = id_;
    } else if (seq_->live_ == id_) {
      seq_->not_live_locked(wake);
    }
    append_wakers(wake, seq_->conn_wakers_);
  }
  rt::WakerList::wake_all(std::move(wake));
}

}  // namespace velmor::sync
