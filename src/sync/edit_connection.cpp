// A connection's view of the sequence: the replay of earlier rows, then the edits from the
// oldest, one send of the game at a time, and the service's answers.
#include "sync/edit_sequence.hpp"

#include <algorithm>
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

}  // namespace

// ---- connections ----------------------------------------------------------------------

namespace {

// This run's rows a load reads at a time, and the content bytes after which it takes no
// more: a read waits its turn behind the store's writes once for many edits, not for each.
constexpr std::size_t kLoadRows = 256;
constexpr std::size_t kLoadBytes = 4u << 20;

}  // namespace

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
  seq_->kick();
}

void EditSequence::Connection::release_taken_locked() {
  for (const Taken& t : taken_) {
    // An earlier run's row is read again by the next connection.
    if (taken_here_locked(*t.entry)) seq_->move_locked(*t.entry, t.entry->replayed_ ? Place::dropped : Place::queued);
  }
  taken_.clear();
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

std::optional<rt::Clock::time_point> EditSequence::Connection::takeover_at_locked() const {
  if (seq_->sender_ == 0 || seq_->sender_ == id_) return std::nullopt;
  return made_at_ + rt::scaled(kSendTakeoverWait);
}

void EditSequence::Connection::take_over_locked() {
  EditSequence& s = *seq_;
  log::warn(kTarget, "[sync] replaying the outbox for game=" + s.game_id_ +
                         " while an earlier session's send has not ended");
  for (const auto& p : s.pending_)
    if (p->place_ == Place::sending && p->conn_ == s.sender_) s.move_locked(*p, Place::queued);
  s.sender_ = 0;
}

EditSequence::Connection::Step EditSequence::Connection::step_locked(EntryRef* entry) {
  EditSequence& s = *seq_;
  if (!taken_.empty() || reading_) return Step::none;
  if (s.attached_ != session_ || s.current_ != id_ || given_up_) return Step::finished;
  if (const auto at = takeover_at_locked()) {
    // One send of the game at a time: no frame may overtake an older one.
    return rt::Clock::now() < *at ? Step::none : Step::take_over;
  }
  const bool waiting_retry = retry_at_ && rt::Clock::now() < *retry_at_;
  if (replaying_) {
    if (!batch_.empty()) return Step::send;
    if (waiting_retry) return Step::none;
    if (!exhausted_) return Step::read;
    return Step::replay_over;
  }
  for (const auto& e : s.pending_) {
    if (e->settled()) continue;
    if (!e->edit_ && e->session_ != s.attached_) continue;  // a request whose session is gone
    if (e->place_ != Place::queued) return Step::none;
    if (s.must_wait_for_row_locked(*e)) return Step::none;  // the chores task writes it
    if (!e->message_) return waiting_retry ? Step::none : Step::load;
    *entry = e;
    return Step::send;
  }
  return Step::none;
}

bool EditSequence::Connection::ready() {
  std::lock_guard lk(seq_->mu_);
  EntryRef e;
  return step_locked(&e) != Step::none;
}

void EditSequence::Connection::watch(const std::shared_ptr<rt::Waker>& waker) {
  std::lock_guard lk(seq_->mu_);
  seq_->conn_wakers_.add(waker);
}

std::optional<rt::Clock::time_point> EditSequence::Connection::deadline() {
  std::lock_guard lk(seq_->mu_);
  std::optional<rt::Clock::time_point> at = takeover_at_locked();
  if (retry_at_ && (!at || *retry_at_ < *at)) at = retry_at_;
  return at;
}

EditSequence::Connection::Next EditSequence::Connection::take(std::string* text_buffer) {
  for (;;) {
    EntryRef e;
    Wakers wake;
    std::optional<store::OutboxRow> bad;
    std::optional<std::string> unwritten;  // a row whose text could not be made
    {
      std::lock_guard lk(seq_->mu_);
      EditSequence& s = *seq_;
      // Tidy the head: what is settled, and requests of sessions that are gone.
      while (!s.pending_.empty()) {
        const EntryRef& f = s.pending_.front();
        if (f->settled()) {
          s.pending_.pop_front();
        } else if (!f->edit_ && f->session_ != s.attached_ && f->place_ == Place::queued) {
          s.settle_locked(*f, Place::dropped, wake);
          s.pending_.pop_front();
        } else {
          break;
        }
      }
      Step step = step_locked(&e);
      if (step == Step::take_over) {
        take_over_locked();
        step = step_locked(&e);
      }
      switch (step) {
        case Step::none:
        case Step::take_over:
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
        case Step::send: {
          if (!e) {
            // A row of an earlier run: an entry from its send on.
            store::OutboxRow& row = batch_.front();
            e = std::make_shared<Entry>();
            e->seq_ = &s;
            e->session_ = session_;
            e->edit_ = e->replayed_ = true;
            e->keep_ = Keep::written;
            e->row_ = row.id;
            e->request_id_ = "outbox-" + std::to_string(row.id);
            e->path_ = row.path;
            e->bytes_ = row.content_blob ? row.content_blob->size() : 0;
            bool made = false;
            if (text_buffer) {
              if (auto text = outbox_row_text(row, std::move(*text_buffer)); text && *text) {
                e->text_ = std::move(**text);
                made = true;
              } else if (text) {
                unwritten = text->error();
              }
            } else if (auto m = outbox_row_message(row)) {
              e->message_ = std::make_shared<const ClientMessage>(std::move(*m));
              made = true;
            }
            if (!made) {
              bad = std::move(row);
              batch_.pop_front();
              s.drop_rows_.push_back(bad->id);
              break;
            }
            row.content_blob.reset();  // the text or the message holds it now
          }
          s.sender_ = id_;
          Next next = taken_locked(e);
          rt::WakerList::wake_all(std::move(wake));
          if (e->replayed_ && text_buffer) return {Next::Kind::send, nullptr, &e->text_, true};
          return next;
        }
      }
    }
    rt::WakerList::wake_all(std::move(wake));
    if (!bad) return {};
    if (unwritten) {
      log::warn(kTarget, "[sync] outbox serialize failed: " + *unwritten);
    } else {
      log::warn(kTarget, "[sync] unknown outbox op " + bad->op);
    }
    seq_->kick();
  }
}

EditSequence::Connection::Next EditSequence::Connection::taken_locked(const EntryRef& e) {
  seq_->move_locked(*e, Place::sending);
  e->conn_ = id_;
  taken_.push_back(Taken{e});
  return {Next::Kind::send, e->message_.get(), nullptr, e->replayed_};
}

namespace {

// What an edit or request adds to a write, near enough.
std::size_t message_bytes(const ClientMessage& m) {
  if (const auto* put = std::get_if<PutFile>(&m)) return put->content.size() + put->path.size();
  return 256;
}

}  // namespace

EditSequence::Connection::Next EditSequence::Connection::take_more(std::size_t bytes) {
  std::lock_guard lk(seq_->mu_);
  EditSequence& s = *seq_;
  // Another connection took the send over, or this one is no longer the one that sends.
  if (taken_.empty() || replaying_ || given_up_ || s.sender_ != id_ || s.attached_ != session_ || s.current_ != id_)
    return {};
  for (const auto& e : s.pending_) {
    if (e->settled() || taken_here_locked(*e)) continue;
    if (!e->edit_ && e->session_ != s.attached_) continue;  // a request whose session is gone
    // The same checks as the first one's, and one path once a write: an edit of a path
    // taken here would go ahead of its row with an older one not yet out.
    if (e->place_ != Place::queued || s.must_wait_for_row_locked(*e) || !e->message_) return {};
    if (message_bytes(*e->message_) > bytes) return {};
    for (const Taken& t : taken_)
      if (t.entry->path_ == e->path_ && e->edit_ && t.entry->edit_) return {};
    return taken_locked(e);
  }
  return {};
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
  // The queued edits ahead whose rows hold their content, read back together.
  std::vector<EntryRef> wanted;
  std::vector<std::int64_t> ids;
  {
    std::lock_guard lk(seq_->mu_);
    std::size_t bytes = 0;
    for (const auto& p : seq_->pending_) {
      if (p->settled() || (!p->edit_ && p->session_ != seq_->attached_)) continue;
      if (p->place_ != Place::queued || p->message_ || !p->row_) {
        if (wanted.empty()) return;  // the head is not one to load
        if (p->place_ == Place::queued && p->message_) continue;
        break;
      }
      if (wanted.size() >= kLoadRows || (!wanted.empty() && bytes >= kLoadBytes)) break;
      const auto known = seq_->rows_.find(*p->row_);
      bytes += known == seq_->rows_.end() ? 0 : known->second.bytes;
      wanted.push_back(p);
      ids.push_back(*p->row_);
    }
  }
  if (wanted.empty()) return;
  // Their rows hold them: read back, to go under their callers' request ids.
  auto rows = seq_->store_->get_outbox_rows(ids);
  Wakers wake;
  bool drop = false;
  {
    std::lock_guard lk(seq_->mu_);
    if (!rows) {
      log::warn(kTarget, "[sync] outbox row " + std::to_string(ids.front()) + " not read for game=" +
                             seq_->game_id_ + ": " + rows.error());
      backoff_locked(retry_at_);
    } else {
      retry_at_.reset();
      retry_wait_ = std::chrono::milliseconds(0);
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        Entry& e = *wanted[i];
        if (e.place_ != Place::queued || e.message_) continue;
        const std::optional<store::OutboxRow>& row = (*rows)[i];
        if (!row) {
          log::warn(kTarget, "[sync] outbox row " + std::to_string(ids[i]) + " not read for game=" +
                                 seq_->game_id_ + ": row is gone");
          seq_->erase_row_locked(ids[i]);  // unlinked meanwhile
          seq_->settle_locked(e, Place::dropped, wake);
        } else if (auto m = row_message(*row, e.request_id_)) {
          e.message_ = std::make_shared<const ClientMessage>(std::move(*m));
        } else {
          log::warn(kTarget, "[sync] unknown outbox op " + row->op);
          seq_->erase_row_locked(ids[i]);
          seq_->drop_rows_.push_back(ids[i]);
          seq_->settle_locked(e, Place::dropped, wake);
          drop = true;
        }
      }
    }
    append_wakers(wake, seq_->conn_wakers_);
  }
  rt::WakerList::wake_all(std::move(wake));
  if (drop) (void)seq_->delete_answered();
}

namespace {

// Out of the queue, wherever it is in it: taken beside others, it may have entries
// settled meanwhile ahead of it.
void unqueue(std::deque<EditSequence::EntryRef>& pending, const EditSequence::Entry& e) {
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (it->get() == &e) {
      pending.erase(it);
      return;
    }
  }
}

}  // namespace

void EditSequence::Connection::sent_locked(const Taken& t, Wakers& wake) {
  EditSequence& s = *seq_;
  const EntryRef& ref = t.entry;
  Entry& e = *ref;
  if (e.replayed_) {
    if (!batch_.empty() && batch_.front().id == *e.row_) batch_.pop_front();
    s.add_row_locked(*e.row_, RowState{false, false, e.bytes_, e.path_});
    ++replayed_;
  } else {
    unqueue(s.pending_, e);
  }
  if (!e.edit_) {
    e.sent_once_ = true;
    s.settle_locked(e, Place::done, wake);
    return;
  }
  if (t.answered_early) {
    if (t.acked_early) {
      // What it followed here of its path is older: the service holds the newer.
      s.supersede_locked(id_, e.path_, nullptr, wake);
      std::erase_if(s.in_flight_, [](const EntryRef& o) { return o->place_ != Place::in_flight; });
    }
    s.answered_locked(e, wake);
    return;
  }
  // Out: it stays until the service answers it.
  s.move_locked(e, Place::in_flight);
  e.sent_at_ = rt::Clock::now();
  if (e.row_) e.message_.reset();
  e.text_ = std::string();
  s.in_flight_.push_back(ref);
  append_wakers(wake, e.wakers_);
}

void EditSequence::Connection::settle(Settled how) {
  Wakers wake;
  {
    std::lock_guard lk(seq_->mu_);
    EditSequence& s = *seq_;
    const Taken t = taken_.empty() ? Taken{} : std::move(taken_.front());
    if (!taken_.empty()) taken_.pop_front();
    if (const EntryRef& e = t.entry; e && taken_here_locked(*e)) {
      if (how == Settled::unsent) {
        if (e->replayed_) {
          s.bump_rows_.push_back(*e->row_);  // it goes first again on the next connection
          s.move_locked(*e, Place::dropped);
          // Its bytes went with its text: read again from it, should this connection go on.
          batch_.clear();
          cursor_ = std::min(cursor_, *e->row_ - 1);
          exhausted_ = false;
        } else {
          s.move_locked(*e, Place::queued);  // first again, on the next connection
        }
      } else if (how == Settled::dropped) {
        if (e->replayed_ && !batch_.empty() && batch_.front().id == *e->row_) batch_.pop_front();
        if (!e->replayed_) unqueue(s.pending_, *e);
        if (e->row_) {
          s.erase_row_locked(*e->row_);
          s.drop_rows_.push_back(*e->row_);
        }
        s.settle_locked(*e, Place::dropped, wake);  // a row being written is dropped by its writer
      } else if (s.current_ != id_) {
        // Out on a connection a newer one replaced: no answer of it is waited for, so it
        // goes again on the newer one (an earlier run's row in its replay).
        if (e->replayed_) {
          s.add_row_locked(*e->row_, RowState{false, false, e->bytes_, e->path_});
          s.move_locked(*e, Place::dropped);
        } else {
          s.move_locked(*e, Place::queued);
          if (!e->edit_) e->sent_once_ = true;
          append_wakers(wake, e->wakers_);
        }
      } else {
        sent_locked(t, wake);
      }
    }
    if (taken_.empty() && s.sender_ == id_) s.sender_ = 0;
    append_wakers(wake, s.conn_wakers_);
  }
  rt::WakerList::wake_all(std::move(wake));
  seq_->kick();
}

void EditSequence::Connection::answered(std::string_view request_id, bool acked) {
  Wakers wake;
  std::optional<std::string> given_up;
  {
    std::lock_guard lk(seq_->mu_);
    EditSequence& s = *seq_;
    const auto long_ago = rt::Clock::now() - rt::scaled(kAnswerWait);
    bool found = false;
    for (auto it = s.in_flight_.begin(); it != s.in_flight_.end(); ++it) {
      Entry& e = **it;
      if (e.place_ != Place::in_flight || e.conn_ != id_ || e.request_id_ != request_id) continue;
      found = true;
      for (auto old = s.in_flight_.begin(); old != it && !given_up; ++old) {
        const Entry& o = **old;
        if (o.place_ == Place::in_flight && o.conn_ == id_ && o.sent_at_ <= long_ago) given_up = o.request_id_;
      }
      // What it followed here of its path is older: the service holds the newer.
      if (acked) s.supersede_locked(id_, e.path_, &e, wake);
      s.answered_locked(e, wake);
      break;
    }
    std::erase_if(s.in_flight_, [](const EntryRef& e) { return e->place_ != Place::in_flight; });
    // The answer read before its send was seen to end: settled as answered when it is.
    for (Taken& t : taken_) {
      if (found || !taken_here_locked(*t.entry) || t.entry->request_id_ != request_id) continue;
      t.answered_early = true;
      t.acked_early = acked;
      break;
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
