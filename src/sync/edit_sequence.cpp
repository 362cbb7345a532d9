// The sequence and its entries: appending, answers, supersession and what may go when.
#include "sync/edit_sequence.hpp"

#include <algorithm>
#include <utility>

#include "log/log.hpp"
#include "sync/edit_sequence_detail.hpp"

namespace velmor::sync {

using namespace edit_detail;

// ---- entries --------------------------------------------------------------------------

bool EditSequence::Entry::safe_locked() const {
  if (!edit_) return sent_once_ || settled();
  switch (keep_) {
    case Keep::written:
    case Keep::refused:
    case Keep::answered:
      return true;
    default:
      return place_ == Place::dropped;
  }
}

bool EditSequence::Entry::row_owed() const {
  return place_ == Place::done && (keep_ == Keep::due || keep_ == Keep::writing || keep_ == Keep::refused);
}

bool EditSequence::Entry::row_due() const {
  if (keep_ != Keep::due && keep_ != Keep::refused) return false;
  return place_ != Place::dropped;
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

void EditSequence::move_locked(Entry& e, Place place) {
  if (e.place_ == place) return;
  if (e.place_ == Place::in_flight) hold_locked(e.path_, -1);
  if (place == Place::in_flight) hold_locked(e.path_, 1);
  e.place_ = place;
}


void EditSequence::settle_locked(Entry& e, Place place, Wakers& wake) {
  move_locked(e, place);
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
      if (!e->edit_ && e->session_ == session && e->place_ == Place::queued) settle_locked(*e, Place::dropped, wake);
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
  e->alone_ = session == 0;
  e->place_ = held && e->edit_ ? Place::held : Place::queued;
  e->keep_ = e->edit_ ? Keep::due : Keep::none;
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
    if (entry->place_ == Place::held) move_locked(*entry, Place::queued);
  }
  wake_connections();
}

void EditSequence::withdraw(const EntryRef& entry) {
  Wakers wake;
  {
    std::lock_guard lk(mu_);
    Entry& e = *entry;
    if (e.place_ == Place::held || e.place_ == Place::queued) {
      if (e.row_) {
        erase_row_locked(*e.row_);
        drop_rows_.push_back(*e.row_);
      }
      settle_locked(e, Place::dropped, wake);  // a row being written is dropped by its writer
    }
    append_wakers(wake, conn_wakers_);
  }
  rt::WakerList::wake_all(std::move(wake));
  kick();
}

Status EditSequence::outcome(const EntryRef& entry) {
  std::lock_guard lk(mu_);
  const Entry& e = *entry;
  if (e.keep_ != Keep::refused) return {};
  if (e.alone_) return err(*e.refusal_);
  if (e.place_ != Place::dropped) {
    std::string line = "[sync] queued edit has no outbox copy for game=";
    line.append(game_id_).append(": ").append(*e.refusal_);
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

void EditSequence::row_answered_locked(std::int64_t row) {
  if (auto known = rows_.find(row); known != rows_.end()) known->second.answered = true;
}

void EditSequence::answered_locked(Entry& e, Wakers& wake) {
  move_locked(e, Place::done);  // out of flight first: its own flight holds nothing back
  if (e.keep_ == Keep::written) {
    row_answered_locked(*e.row_);
  } else if (e.keep_ != Keep::answered) {
    if (!older_may_replay_locked(e)) {
      // No row can replay before it after a kill: the service's copy holds it. A row being
      // written for it meanwhile goes as answered.
      e.keep_ = Keep::answered;
    } else {
      rows_due_ = true;  // it still needs its own row, after the older ones
    }
  }
  settle_locked(e, Place::done, wake);
}

void EditSequence::supersede_locked(std::uint64_t conn, const std::string& path, const Entry* newer, Wakers& wake) {
  for (const EntryRef& o : in_flight_) {
    if (o.get() == newer) break;
    if (o->place_ != Place::in_flight || o->conn_ != conn || o->path_ != path) continue;
    answered_locked(*o, wake);
  }
}

bool EditSequence::older_may_replay_locked(const Entry& e) const {
  // Of its path only: the service applies one path's edits in the order it reads them.
  // An edit of the path owed a row has one undeleted before it, so it counts here too.
  std::size_t own = 0;
  if (e.keep_ == Keep::writing) ++own;  // its own write holds the path
  if (e.place_ == Place::in_flight) ++own;
  return holds_locked(e.path_) > own;
}

void EditSequence::not_live_locked(Wakers& wake) {
  live_ = 0;
  for (const auto& e : pending_) {
    // Callers waiting for a send that will not come soon write their rows; what has one
    // is held by it alone.
    if (e->row_ && (e->place_ == Place::queued || e->place_ == Place::held)) e->message_.reset();
    append_wakers(wake, e->wakers_);
  }
}

bool EditSequence::must_wait_for_row_locked(const Entry& e) const {
  if (!e.edit_ || e.row_) return false;
  // Sent ahead of its row, it could be acked and then overtaken, after a kill, by an older
  // row of its path that the replay sends again. One appended with no session is accepted
  // only with its row, so it is not sent before it either.
  return e.alone_ || older_may_replay_locked(e);
}

void EditSequence::return_unanswered_locked(std::uint64_t except_conn, Wakers& wake) {
  // What went out and got no answer goes first again, oldest first. An earlier run's row
  // is not an edit of this run: the next connection's replay reads it again.
  for (auto it = in_flight_.rbegin(); it != in_flight_.rend(); ++it) {
    const EntryRef& e = *it;
    if (e->place_ != Place::in_flight || e->conn_ == except_conn) continue;
    if (e->replayed_) {
      settle_locked(*e, Place::dropped, wake);
      continue;
    }
    move_locked(*e, Place::queued);
    pending_.push_front(e);
  }
  std::erase_if(in_flight_, [&](const EntryRef& e) { return e->place_ != Place::in_flight; });
  append_wakers(wake, conn_wakers_);
}

void EditSequence::clear() {
  std::lock_guard wl(write_mu_);
  std::lock_guard dl(delete_mu_);
  Wakers wake;
  {
    std::lock_guard lk(mu_);
    for (auto* list : {&pending_, &in_flight_, &rowless_})
      for (const auto& e : *list) settle_locked(*e, Place::dropped, wake);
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

}  // namespace velmor::sync
