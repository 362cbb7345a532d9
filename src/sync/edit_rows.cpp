// The rows of the sequence: written oldest first many to a write, deleted in order once
// answered, and the game's chores task that does both on the blocking pool.
#include "sync/edit_sequence.hpp"

#include <exception>
#include <utility>

#include "log/log.hpp"
#include "mirror/base64.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"
#include "sync/edit_sequence_detail.hpp"

namespace velmor::sync {

using namespace edit_detail;

namespace {

// Answered rows deleted in one write, and the content bytes after which a delete write
// takes no more: a delete of large rows wipes their pages, and rows waiting to be written
// (their callers' answers) queue behind it.
constexpr std::size_t kDeleteBatch = 1024;
constexpr std::size_t kDeleteBatchBytes = 16u << 20;
// Answered rows are deleted once no row was written for this long (or a full delete write
// is due): edits one after another then share a delete write instead of paying a commit
// each, and a row's write does not queue behind a delete's wipe of large rows.
constexpr std::chrono::milliseconds kDeleteSettle{200};
// Rows written in one write, and the content bytes after which a write takes no more.
constexpr std::size_t kRowBatch = 256;
constexpr std::size_t kRowBatchBytes = 16u << 20;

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
  for (bool more = true; more;) {
    // The oldest edits owed a row, up to `upto`, written together.
    std::vector<EntryRef> batch;
    std::vector<Keep> before;
    std::vector<std::shared_ptr<const ClientMessage>> messages;
    {
      std::lock_guard lk(mu_);
      if (upto && !upto->row_due()) break;
      while (!rowless_.empty() && !rowless_.front()->row_due()) rowless_.pop_front();
      for (const EntryRef& c : rowless_) {
        if (batch.size() >= kRowBatch) break;
        if (!c->row_due()) continue;
        before.push_back(c->keep_);
        c->keep_ = Keep::writing;
        hold_locked(c->path_, 1);  // to the write's end, whatever the entry becomes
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
        hold_locked(e.path_, -1);
        if (i >= rows.size()) {
          if (e.keep_ == Keep::writing) e.keep_ = before[i];  // not tried: the next write takes it
          continue;
        }
        const Result<std::optional<std::int64_t>>& row = rows[i];
        if (batch[i] == upto) more = false;
        if (row && *row) {
          const std::int64_t id = **row;
          const std::size_t bytes = e.message_ ? content_bytes(*e.message_) : 0;
          e.keep_ = Keep::written;
          e.row_ = id;
          e.refusal_.reset();
          last_row_write_ = rt::Clock::now();
          if (e.place_ == Place::dropped) {
            drop_rows_.push_back(id);  // dropped or cleared while its row was written
          } else {
            add_row_locked(id, RowState{true, e.place_ == Place::done, bytes, e.path_});
            // The row holds it now, unless a live connection is about to send it.
            if (e.place_ != Place::sending && (e.place_ != Place::queued || live_ == 0)) e.message_.reset();
          }
          append_wakers(wake, e.wakers_);
        } else {
          const std::string text = row ? std::string("not an edit") : row.error();
          if (e.keep_ == Keep::answered || e.place_ == Place::dropped) {
            // Nothing to keep: the service's copy holds it, or it went.
            if (e.keep_ == Keep::writing) e.keep_ = before[i];
          } else if (e.alone_) {
            // Never accepted: its caller is told.
            e.keep_ = Keep::refused;
            e.refusal_ = text;
            settle_locked(e, Place::dropped, wake);
          } else {
            e.keep_ = Keep::refused;
            e.refusal_ = text;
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
    while (!rowless_.empty() && !rowless_.front()->row_due()) rowless_.pop_front();
    if (blocked) {
      rows_refused_ = true;
      for (std::size_t i = 1; i < rowless_.size(); ++i) {
        Entry& c = *rowless_[i];
        if (!c.row_due()) continue;
        const bool last = upto.get() == &c;
        // Held behind it; one that needs its row to be accepted is not accepted, and its
        // caller is told.
        c.keep_ = Keep::refused;
        c.refusal_ = *blocked;
        if (c.alone_) {
          settle_locked(c, Place::dropped, wake);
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
  return outcome(upto);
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
    if (e->row_ || e->alone_ || e->place_ == Place::dropped || e->keep_ == Keep::answered) continue;
    const std::string text = e->refusal_.value_or(blocked.value_or(std::string()));
    std::string line = "[sync] unsent message not kept in outbox for game=";
    line.append(game_id_).append(": ").append(text);
    log::error(kTarget, line);
    ++unkept.count;
    unkept.error = text;
  }
  return unkept;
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

std::optional<rt::Clock::time_point> EditSequence::deletes_settle_locked() const {
  if (!drop_rows_.empty() || !bump_rows_.empty() || (rows_due_ && !rows_refused_)) return std::nullopt;
  std::size_t answered = 0;
  for (const auto& [id, row] : rows_) {
    if (!row.answered) break;
    if (++answered >= kDeleteBatch) return std::nullopt;  // a full write's worth: now
  }
  if (answered == 0) return std::nullopt;
  const auto at = last_row_write_ + rt::scaled(kDeleteSettle);
  if (rt::Clock::now() >= at) return std::nullopt;
  return at;
}

namespace {

// Ready when the sequence asks for its chores again, or at `at`.
class ChoresWait final : public rt::Source {
 public:
  ChoresWait(std::weak_ptr<EditSequence> seq, rt::Clock::time_point at) : seq_(std::move(seq)), at_(at) {}
  bool ready() override {
    if (rt::Clock::now() >= at_) return true;
    auto seq = seq_.lock();
    return !seq || seq->chores_asked();
  }
  void watch(const std::shared_ptr<rt::Waker>& waker) override {
    if (auto seq = seq_.lock()) seq->watch_chores(waker);
  }
  std::optional<rt::Clock::time_point> deadline() override { return at_; }

 private:
  std::weak_ptr<EditSequence> seq_;
  rt::Clock::time_point at_;
};

}  // namespace

bool EditSequence::chores_asked() {
  std::lock_guard lk(mu_);
  return chores_again_;
}

void EditSequence::watch_chores(const std::shared_ptr<rt::Waker>& waker) {
  std::lock_guard lk(mu_);
  chores_wakers_.add(waker);
}

void EditSequence::kick() {
  {
    Wakers wake;
    std::lock_guard lk(mu_);
    if (!chores_due_locked() && !rows_refused_ && !delete_refused_) return;
    if (chores_running_) {
      chores_again_ = true;
      wake = chores_wakers_.take();
      rt::WakerList::wake_all(std::move(wake));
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
      std::optional<rt::Clock::time_point> settle;
      {
        std::lock_guard lk(self->mu_);
        self->chores_again_ = false;
        settle = self->deletes_settle_locked();
      }
      if (settle) {
        // Only deletes are due, and rows were just written: they wait for a quiet moment
        // (or the next row), holding nothing of the sequence.
        self.reset();
        ChoresWait quiet(weak, *settle);
        co_await rt::wait_ready(quiet);
        continue;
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

}  // namespace velmor::sync
