// A connection's view of the sequence: the replay of earlier rows, then the edits from the
// oldest, one send of the game at a time, and the service's answers.
#include "sync/edit_sequence.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "log/log.hpp"
#include "runtime/timing.hpp"
#include "sync/edit_sequence_detail.hpp"
#include "sync/outbox_replay.hpp"

namespace velmor::sync {

using namespace edit_detail;

namespace {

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
