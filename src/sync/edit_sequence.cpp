#include "sync/edit_sequence.hpp"

#include <algorithm>
#include <utility>

#include "log/log.hpp"
#include "mirror/base64.hpp"
#include "runtime/timing.hpp"
#include "sync/outbox_replay.hpp"

namespace velmor::sync {

namespace {

constexpr std::string_view kTarget = "velmor::sync";

bool is_edit(const ClientMessage& m) {
  return std::holds_alternative<PutFile>(m) || std::holds_alternative<DeleteFile>(m);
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

// The edit a row of this run stands for, under its caller's request id.
std::optional<ClientMessage> row_message(const store::OutboxRow& row, const std::string& request_id) {
  auto m = outbox_row_message(row);
  if (!m) return m;
  if (auto* put = std::get_if<PutFile>(&*m)) put->request_id = request_id;
  if (auto* del = std::get_if<DeleteFile>(&*m)) del->request_id = request_id;
  return m;
}

}  // namespace

std::string unkept_text(const Unkept& unkept) {
  std::string s = "Sync stopped, but " + std::to_string(unkept.count) + " unsent edit";
  if (unkept.count != 1) s += "s";
  s += " could not be written to the outbox; they are kept until sync starts again: ";
  s += unkept.error;
  return s;
}

Result<std::optional<std::int64_t>> store_local_change(store::StateStore& store, std::string_view game_id,
                                                      const ClientMessage& message) {
  if (const auto* put = std::get_if<PutFile>(&message)) {
    store::Bytes bytes;
    if (put->encoding == Encoding::Base64) {
      auto decoded = mirror::base64_decode(put->content);
      if (!decoded) return err("bad base64 in outbox: " + decoded.error());
      bytes.assign(decoded->begin(), decoded->end());
    } else {
      bytes.assign(put->content.begin(), put->content.end());
    }
    std::optional<std::string> encoding{std::string(to_string(put->encoding))};
    std::optional<store::Bytes> blob{std::move(bytes)};
    auto r = store.enqueue_outbox(game_id, store::kOutboxPut, put->path, encoding, blob, put->expected_hash);
    if (!r) return std::move(r).take_error();
    return std::optional<std::int64_t>(*r);
  }
  if (const auto* del = std::get_if<DeleteFile>(&message)) {
    auto r = store.enqueue_outbox(game_id, store::kOutboxDelete, del->path, std::nullopt, std::nullopt,
                                  del->expected_hash);
    if (!r) return std::move(r).take_error();
    return std::optional<std::int64_t>(*r);
  }
  return std::optional<std::int64_t>();
}

// ---- entries --------------------------------------------------------------------------

bool EditSequence::Entry::safe_locked() const {
  return state_ == State::sent || state_ == State::gone || row_ || refused_;
}

bool EditSequence::Entry::safe() {
  std::lock_guard lk(seq_->mu_);
  return safe_locked();
}

bool EditSequence::Entry::ready() {
  std::lock_guard lk(seq_->mu_);
  return safe_locked() || seq_->live_ == 0;
}

void EditSequence::Entry::watch(const std::shared_ptr<rt::Waker>& waker) {
  std::lock_guard lk(seq_->mu_);
  seq_->wakers_.add(waker);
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

std::vector<std::shared_ptr<rt::Waker>> EditSequence::changed_locked() { return wakers_.take(); }

void EditSequence::wake_all() {
  std::vector<std::shared_ptr<rt::Waker>> wake;
  {
    std::lock_guard lk(mu_);
    wake = changed_locked();
  }
  rt::WakerList::wake_all(std::move(wake));
}

std::uint64_t EditSequence::attach() {
  std::uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = attached_ = ++next_session_;
  }
  wake_all();
  return id;
}

void EditSequence::detach(std::uint64_t session) {
  std::vector<std::shared_ptr<rt::Waker>> wake;
  {
    std::lock_guard lk(mu_);
    if (attached_ == session) attached_ = 0;
    // A request of a session that is gone is not sent by the next one.
    std::vector<EntryRef> dropped;
    for (const auto& e : entries_)
      if (!e->edit_ && e->session_ == session && e->state_ == Entry::State::waiting) dropped.push_back(e);
    for (const auto& e : dropped) remove_locked(e);
    wake = changed_locked();
  }
  rt::WakerList::wake_all(std::move(wake));
}

bool EditSequence::attached(std::uint64_t session) {
  std::lock_guard lk(mu_);
  return session != 0 && attached_ == session;
}

EditSequence::EntryRef EditSequence::append(std::shared_ptr<const ClientMessage> message, std::uint64_t session) {
  auto e = std::make_shared<Entry>();
  e->seq_ = this;
  e->session_ = session;
  e->edit_ = is_edit(*message);
  e->must_row_ = session == 0;
  e->request_id_ = request_id_of(*message);
  e->message_ = std::move(message);
  std::vector<std::shared_ptr<rt::Waker>> wake;
  {
    std::lock_guard lk(mu_);
    entries_.push_back(e);
    wake = changed_locked();
  }
  rt::WakerList::wake_all(std::move(wake));
  return e;
}

void EditSequence::remove_locked(const EntryRef& e) {
  e->state_ = Entry::State::gone;
  e->message_.reset();
  auto it = std::find(entries_.begin(), entries_.end(), e);
  if (it != entries_.end()) entries_.erase(it);
}

bool EditSequence::needs_row_locked(const Entry& e, bool older_sent_pending) const {
  if (!e.edit_) return false;
  return e.must_row_ || older_sent_pending || !undeleted_.empty();
}

std::optional<std::string> EditSequence::write_pass(const EntryRef& upto) {
  std::optional<std::string> blocked;
  bool sent_rows = false;
  for (;;) {
    EntryRef e;
    std::shared_ptr<const ClientMessage> message;
    {
      std::lock_guard lk(mu_);
      if (upto && upto->state_ == Entry::State::gone) break;
      for (const auto& c : entries_) {
        if (c->edit_ && !c->row_ && (c->state_ == Entry::State::waiting || c->state_ == Entry::State::sending)) {
          e = c;
          break;
        }
        if (c == upto) break;
      }
      if (!e) break;
      e->writing_ = true;
      message = e->message_;
    }
    Result<std::optional<std::int64_t>> row =
        message ? store_local_change(*store_, game_id_, *message) : Result<std::optional<std::int64_t>>(err("no message"));
    std::vector<std::shared_ptr<rt::Waker>> wake;
    bool stop = false;
    {
      std::lock_guard lk(mu_);
      e->writing_ = false;
      if (row && *row) {
        e->row_ = **row;
        e->refused_.reset();
        if (e->state_ == Entry::State::sent) {
          // It went out while its row was written: the row goes as a sent one.
          undeleted_.push_back(**row);
          remove_locked(e);
          sent_rows = true;
        } else if (e->state_ == Entry::State::waiting) {
          e->message_.reset();  // the row holds it now
        }
      } else {
        const std::string text = row ? std::string("not an edit") : row.error();
        if (e->state_ == Entry::State::sent) {
          remove_locked(e);  // out already: nothing to keep
        } else if (e->must_row_) {
          // Never accepted: its caller is told.
          e->refused_ = text;
          remove_locked(e);
        } else {
          e->refused_ = text;
          blocked = text;
          stop = true;
        }
      }
      wake = changed_locked();
    }
    rt::WakerList::wake_all(std::move(wake));
    if (e == upto || stop) break;
  }
  if (blocked) {
    std::vector<std::shared_ptr<rt::Waker>> wake;
    {
      std::lock_guard lk(mu_);
      // Every later one waits behind the refused one, held; one that needs its row to be
      // accepted is not accepted behind it.
      std::vector<EntryRef> later;
      bool past = false;
      for (const auto& c : entries_) {
        if (past && c->edit_ && !c->row_ &&
            (c->state_ == Entry::State::waiting || c->state_ == Entry::State::sending))
          later.push_back(c);
        if (c->refused_ && !c->row_) past = true;
        if (c == upto) break;
      }
      for (const auto& c : later) {
        if (c->must_row_ && c != upto) continue;  // its own caller decides
        c->refused_ = *blocked;
        if (c->must_row_) remove_locked(c);
      }
      wake = changed_locked();
    }
    rt::WakerList::wake_all(std::move(wake));
  }
  if (sent_rows) delete_sent();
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
  if (upto->row_ || upto->state_ == Entry::State::sent) return {};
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
  delete_sent();
  std::optional<std::string> blocked;
  {
    std::lock_guard wl(write_mu_);
    blocked = write_pass(nullptr);
  }
  Unkept unkept;
  std::lock_guard lk(mu_);
  for (const auto& e : entries_) {
    if (!e->edit_ || e->row_ || e->state_ == Entry::State::sent || e->state_ == Entry::State::gone) continue;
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
  std::vector<std::shared_ptr<rt::Waker>> wake;
  {
    std::lock_guard lk(mu_);
    for (const auto& e : entries_) {
      e->state_ = Entry::State::gone;
      e->message_.reset();
    }
    entries_.clear();
    undeleted_.clear();
    stalled_ = false;
    wake = changed_locked();
  }
  rt::WakerList::wake_all(std::move(wake));
}

Status EditSequence::delete_row(std::int64_t row) { return store_->delete_outbox_row(row); }

void EditSequence::delete_sent() {
  std::lock_guard dl(delete_mu_);
  for (;;) {
    std::int64_t row;
    {
      std::lock_guard lk(mu_);
      if (undeleted_.empty()) break;
      row = undeleted_.front();
    }
    Status deleted = delete_row(row);
    bool log_it = false;
    {
      std::lock_guard lk(mu_);
      if (deleted) {
        if (!undeleted_.empty() && undeleted_.front() == row) undeleted_.pop_front();
      } else if (logged_undeleted_ != row) {
        logged_undeleted_ = row;
        log_it = true;
      }
    }
    if (!deleted) {
      if (log_it) {
        // Every row sent after it stays too, so that a replay after a crash sends them
        // all again after it.
        log::warn(kTarget, "[sync] sent outbox row " + std::to_string(row) + " not deleted for game=" + game_id_ +
                               ": " + deleted.error());
      }
      break;
    }
    wake_all();
  }
}

// ---- connections ----------------------------------------------------------------------

std::unique_ptr<EditSequence::Connection> EditSequence::connect(std::uint64_t session) {
  delete_sent();
  bool rows_due = false;
  std::uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = ++next_connection_;
    rows_due = !undeleted_.empty() || stalled_;
    stalled_ = false;
  }
  // Edits that must wait for their rows get them before the replay: tried again here.
  if (rows_due) {
    std::lock_guard wl(write_mu_);
    (void)write_pass(nullptr);
  }
  return std::unique_ptr<Connection>(new Connection(shared_from_this(), session, id));
}

EditSequence::Connection::~Connection() {
  std::vector<std::shared_ptr<rt::Waker>> wake;
  {
    std::lock_guard lk(seq_->mu_);
    release_taken_locked();
    if (seq_->live_ == id_) seq_->live_ = 0;
    wake = seq_->changed_locked();
  }
  rt::WakerList::wake_all(std::move(wake));
}

void EditSequence::Connection::release_taken_locked() {
  if (taken_entry_ && taken_entry_->state_ == Entry::State::sending && taken_entry_->conn_ == id_)
    taken_entry_->state_ = Entry::State::waiting;
  taken_entry_.reset();
  taken_row_.reset();
  taken_message_.reset();
  if (seq_->sender_ == id_) seq_->sender_ = 0;
}

bool EditSequence::Connection::replaying() {
  std::lock_guard lk(seq_->mu_);
  return replaying_;
}

EditSequence::Connection::Step EditSequence::Connection::step_locked(EntryRef* entry) {
  EditSequence& s = *seq_;
  if (s.attached_ != session_) return Step::finished;
  if (s.sender_ != 0 && s.sender_ != id_) {
    // One send of the game at a time: no frame may overtake an older one.
    const auto now = rt::Clock::now();
    if (!waiting_since_) waiting_since_ = now;
    if (now - *waiting_since_ < rt::scaled(kReplayGateWait)) return Step::none;
    log::warn(kTarget, "[sync] replaying the outbox for game=" + s.game_id_ +
                           " while an earlier session's send has not ended");
    for (const auto& e : s.entries_)
      if (e->state_ == Entry::State::sending && e->conn_ == s.sender_) e->state_ = Entry::State::waiting;
    s.sender_ = 0;
  }
  waiting_since_.reset();
  if (s.sender_ == id_) return Step::none;
  if (replaying_) {
    if (!batch_.empty()) return Step::send;
    if (!exhausted_) return Step::read;
    replaying_ = false;
  }
  bool older_sent_pending = false;
  for (std::size_t i = 0; i < s.entries_.size(); ++i) {
    const EntryRef e = s.entries_[i];
    if (!e->edit_ && e->session_ != s.attached_ && e->state_ == Entry::State::waiting) {
      // A request whose session is gone is not sent by another.
      s.remove_locked(e);
      --i;
      continue;
    }
    if (e->state_ == Entry::State::sent) {
      older_sent_pending = true;  // its row is being written: newer ones need theirs
      continue;
    }
    if (e->state_ != Entry::State::waiting) return Step::none;
    if (s.needs_row_locked(*e, older_sent_pending) && !e->row_) {
      if (e->writing_ || e->refused_) {
        s.stalled_ = s.stalled_ || e->refused_.has_value();
        return Step::none;
      }
      return Step::write_rows;
    }
    *entry = e;
    return e->message_ ? Step::send : Step::load;
  }
  return Step::none;
}

bool EditSequence::Connection::ready() {
  std::lock_guard lk(seq_->mu_);
  if (taken_entry_ || taken_row_) return false;
  EntryRef e;
  return step_locked(&e) != Step::none;
}

void EditSequence::Connection::watch(const std::shared_ptr<rt::Waker>& waker) {
  std::lock_guard lk(seq_->mu_);
  seq_->wakers_.add(waker);
}

std::optional<rt::Clock::time_point> EditSequence::Connection::deadline() {
  std::lock_guard lk(seq_->mu_);
  if (!waiting_since_) return std::nullopt;
  return *waiting_since_ + rt::scaled(kReplayGateWait);
}

void EditSequence::Connection::read_batch() {
  // A row being written is in the store before its edit knows it: no batch is read then,
  // or the row would pass for one of an earlier run.
  std::lock_guard wl(seq_->write_mu_);
  std::int64_t after;
  {
    std::lock_guard lk(seq_->mu_);
    after = cursor_;
  }
  auto rows = seq_->store_->read_outbox_after(seq_->game_id_, after, OUTBOX_REPLAY_LIMIT);
  std::lock_guard lk(seq_->mu_);
  if (!rows) {
    log::warn(kTarget, "[sync] drain_outbox failed: " + rows.error());
    exhausted_ = true;
    return;
  }
  if (static_cast<std::int64_t>(rows->size()) < OUTBOX_REPLAY_LIMIT) exhausted_ = true;
  for (auto& r : *rows) {
    cursor_ = std::max(cursor_, r.id);
    // This run's rows go out from the sequence, under their callers' request ids.
    bool owned = std::find(seq_->undeleted_.begin(), seq_->undeleted_.end(), r.id) != seq_->undeleted_.end();
    for (const auto& e : seq_->entries_) owned = owned || e->row_ == r.id;
    if (!owned) batch_.push_back(std::move(r));
  }
}

EditSequence::Connection::Next EditSequence::Connection::take() {
  for (;;) {
    EntryRef e;
    Step step;
    std::optional<std::int64_t> load_row;
    std::optional<store::OutboxRow> bad;
    {
      std::lock_guard lk(seq_->mu_);
      if (taken_entry_ || taken_row_) return {};
      step = step_locked(&e);
      switch (step) {
        case Step::none:
          return {};
        case Step::finished:
          return {Next::Kind::finished};
        case Step::write_rows:
          return {Next::Kind::write_rows};
        case Step::read:
          break;
        case Step::load:
          load_row = e->row_;
          break;
        case Step::send:
          seq_->sender_ = id_;
          if (e) {
            e->state_ = Entry::State::sending;
            e->conn_ = id_;
            taken_entry_ = e;
            taken_message_ = e->message_;
            return {Next::Kind::send, taken_message_.get(), false};
          }
          // A row of an earlier run.
          if (auto m = outbox_row_message(batch_.front())) {
            taken_row_ = batch_.front().id;
            taken_message_ = std::make_shared<const ClientMessage>(std::move(*m));
            return {Next::Kind::send, taken_message_.get(), true};
          }
          seq_->sender_ = 0;
          bad = std::move(batch_.front());
          batch_.pop_front();
          break;
      }
    }
    if (bad) {
      log::warn(kTarget, "[sync] unknown outbox op " + bad->op);
      (void)seq_->delete_row(bad->id);
      continue;
    }
    if (step == Step::read) {
      read_batch();
      continue;
    }
    {
      // Its row holds it: read back, to go under its caller's request id.
      auto row = seq_->store_->get_outbox_row(*load_row);
      std::lock_guard lk(seq_->mu_);
      if (e->state_ != Entry::State::waiting || e->message_) continue;
      if (!row || !*row) {
        std::string text = row ? std::string("row is gone") : row.error();
        log::warn(kTarget, "[sync] outbox row " + std::to_string(*load_row) + " not read for game=" +
                               seq_->game_id_ + ": " + text);
        if (row) seq_->remove_locked(e);  // unlinked meanwhile
        if (!row) return {};
        continue;
      }
      auto m = row_message(**row, e->request_id_);
      if (!m) {
        log::warn(kTarget, "[sync] unknown outbox op " + (*row)->op);
        seq_->remove_locked(e);
        continue;
      }
      e->message_ = std::make_shared<const ClientMessage>(std::move(*m));
    }
  }
}

void EditSequence::Connection::settle(Settled how) {
  bool delete_sent_rows = false;
  std::optional<std::int64_t> drop_row;
  std::optional<std::int64_t> bump_row;
  std::vector<std::shared_ptr<rt::Waker>> wake;
  {
    std::lock_guard lk(seq_->mu_);
    if (taken_row_) {
      const std::int64_t id = *taken_row_;
      if (how == Settled::unsent) {
        bump_row = id;  // it goes first again on the next connection
      } else {
        if (!batch_.empty() && batch_.front().id == id) batch_.pop_front();
        if (how == Settled::sent) {
          seq_->undeleted_.push_back(id);
          delete_sent_rows = true;
          ++replayed_;
        } else {
          drop_row = id;
        }
      }
    } else if (const EntryRef e = taken_entry_) {
      if (e->state_ == Entry::State::sending && e->conn_ == id_) {
        if (how == Settled::unsent) {
          e->state_ = Entry::State::waiting;  // first again, on the next connection
        } else if (how == Settled::dropped) {
          drop_row = e->row_;
          seq_->remove_locked(e);
        } else if (e->row_) {
          seq_->undeleted_.push_back(*e->row_);
          seq_->remove_locked(e);
          delete_sent_rows = true;
        } else if (e->writing_) {
          e->state_ = Entry::State::sent;  // the writer decides about its row
        } else {
          seq_->remove_locked(e);
        }
      }
    }
    taken_entry_.reset();
    taken_row_.reset();
    taken_message_.reset();
    if (seq_->sender_ == id_) seq_->sender_ = 0;
    wake = seq_->changed_locked();
  }
  rt::WakerList::wake_all(std::move(wake));
  if (bump_row) (void)seq_->store_->bump_outbox_attempts(*bump_row);
  if (drop_row) (void)seq_->delete_row(*drop_row);
  if (delete_sent_rows) seq_->delete_sent();
}

void EditSequence::Connection::write_rows() {
  std::lock_guard wl(seq_->write_mu_);
  (void)seq_->write_pass(nullptr);
}

void EditSequence::Connection::set_live(bool live) {
  std::vector<std::shared_ptr<rt::Waker>> wake;
  {
    std::lock_guard lk(seq_->mu_);
    if (live) {
      seq_->live_ = id_;
    } else if (seq_->live_ == id_) {
      seq_->live_ = 0;
    }
    wake = seq_->changed_locked();
  }
  rt::WakerList::wake_all(std::move(wake));
}

bool EditSequence::Connection::stalled() {
  std::lock_guard lk(seq_->mu_);
  return seq_->stalled_;
}

void EditSequence::Connection::retry() {
  seq_->delete_sent();
  {
    std::lock_guard lk(seq_->mu_);
    seq_->stalled_ = false;
  }
  write_rows();
}

}  // namespace velmor::sync
