#include "sync/sync_manager.hpp"

#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "log/log.hpp"
#include "mirror/base64.hpp"
#include "runtime/timing.hpp"

namespace velmor::sync {

std::string no_active_session(std::string_view game_id) {
  std::string s = "No active sync session for ";
  s.append(game_id);
  return s;
}

SessionShared::SessionShared(std::string game_id_, std::string engine_game_name_,
                             std::filesystem::path local_root_, watcher::KnownHashesRef known_hashes_,
                             std::string ws_url_, mirror::EngineKind engine_kind_)
    : game_id(std::move(game_id_)),
      engine_game_name(std::move(engine_game_name_)),
      local_root(std::move(local_root_)),
      known_hashes(std::move(known_hashes_)),
      ws_url(std::move(ws_url_)),
      engine_kind(engine_kind_) {}

rt::Task<std::string> SessionShared::current_ws_url() {
  auto g = co_await ws_url.lock();
  co_return *g;
}

namespace {

// The outbox row of a put or delete; none for the other messages.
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

bool is_edit(const ClientMessage& m) {
  return std::holds_alternative<PutFile>(m) || std::holds_alternative<DeleteFile>(m);
}

// The copy's send got out (or could not be written at all): its edit needs no row.
bool out_already(const std::shared_ptr<OutboxCopy>& copy) {
  if (!copy) return false;
  const auto how = copy->settled();
  return how && *how != Settled::unsent;
}

// Writes the rows of the edits held for the game, oldest first. The store's text when one
// is left (refused, or its send still under way): it and every later one stay held.
std::optional<std::string> write_held(detail::OutboxOrder& order, store::StateStore& store,
                                      std::string_view game_id) {
  std::vector<detail::OutboxOrder::Held> held = order.take_held();
  std::optional<std::string> left;
  std::size_t i = 0;
  for (; i < held.size(); ++i) {
    const auto& h = held[i];
    if (h.sending) {
      if (out_already(h.sending)) continue;
      if (!h.sending->settled()) {
        left = order.held_error();
        break;
      }
    }
    auto row = store_local_change(store, game_id, *h.message);
    if (!row) {
      left = row.error();
      break;
    }
  }
  if (left) order.hold_again(std::vector<detail::OutboxOrder::Held>(held.begin() + static_cast<std::ptrdiff_t>(i),
                                                                      held.end()));
  return left;
}

// Into the outbox behind the edits held for the game; refused like the store's refusal
// when one of them cannot be kept first.
Status keep_in_order(detail::OutboxOrder& order, store::StateStore& store, std::string_view game_id,
                     const ClientMessage& message) {
  if (auto left = write_held(order, store, game_id)) return err(std::move(*left));
  return queue_local_change(store, game_id, message);
}

}  // namespace

std::string unkept_text(const Unkept& unkept) {
  std::string s = "Sync stopped, but " + std::to_string(unkept.count) + " unsent edit";
  if (unkept.count != 1) s += "s";
  s += " could not be written to the outbox; they are kept until sync starts again: ";
  s += unkept.error;
  return s;
}

Status queue_local_change(store::StateStore& store, std::string_view game_id, const ClientMessage& message) {
  auto row = store_local_change(store, game_id, message);
  if (!row) return std::move(row).take_error();
  return {};
}

// ---- outgoing queue -----------------------------------------------------------------

bool OutboxCopy::ready() {
  std::lock_guard lk(mu_);
  return done_ || settled_;
}

void OutboxCopy::watch(const std::shared_ptr<rt::Waker>& waker) {
  std::lock_guard lk(mu_);
  wakers_.add(waker);
}

std::optional<std::int64_t> OutboxCopy::row() {
  std::lock_guard lk(mu_);
  return row_;
}

std::optional<Settled> OutboxCopy::settled() {
  std::lock_guard lk(mu_);
  return settled_;
}

namespace detail {

OutboxOrder::Turn::~Turn() { release(); }

OutboxOrder::Turn::Turn(Turn&& o) noexcept : order_(std::move(o.order_)), n_(o.n_) {}

OutboxOrder::Turn& OutboxOrder::Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    release();
    order_ = std::move(o.order_);
    n_ = o.n_;
  }
  return *this;
}

void OutboxOrder::Turn::release() {
  if (auto order = std::exchange(order_, nullptr)) order->finish(n_);
}

bool OutboxOrder::Turn::ready() {
  if (!order_) return true;
  std::lock_guard lk(order_->mu_);
  return order_->serving_ == n_;
}

void OutboxOrder::Turn::watch(const std::shared_ptr<rt::Waker>& waker) {
  if (!order_) {
    waker->wake();
    return;
  }
  order_->watch(waker);
}

OutboxOrder::Turn OutboxOrder::take_turn() {
  std::lock_guard lk(mu_);
  return Turn(shared_from_this(), next_++);
}

void OutboxOrder::finish(std::uint64_t n) {
  std::vector<std::shared_ptr<rt::Waker>> wake;
  {
    std::lock_guard lk(mu_);
    if (n != serving_) {
      done_ahead_.insert(n);
      return;
    }
    ++serving_;
    while (!done_ahead_.empty() && *done_ahead_.begin() == serving_) {
      done_ahead_.erase(done_ahead_.begin());
      ++serving_;
    }
    wake = wakers_.take();
  }
  rt::WakerList::wake_all(std::move(wake));
}

void OutboxOrder::send_begins() {
  std::lock_guard lk(mu_);
  ++sending_;
}

void OutboxOrder::send_ends() {
  std::vector<std::shared_ptr<rt::Waker>> wake;
  {
    std::lock_guard lk(mu_);
    --sending_;
    wake = wakers_.take();
  }
  rt::WakerList::wake_all(std::move(wake));
}

void OutboxOrder::hold(Held held, std::string why) {
  std::lock_guard lk(mu_);
  held_.push_back(std::move(held));
  held_error_ = std::move(why);
}

void OutboxOrder::hold_again(std::vector<Held> held) {
  std::lock_guard lk(mu_);
  held_.insert(held_.begin(), std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
}

std::vector<OutboxOrder::Held> OutboxOrder::take_held() {
  std::lock_guard lk(mu_);
  std::vector<Held> out(std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.end()));
  held_.clear();
  return out;
}

std::string OutboxOrder::held_error() {
  std::lock_guard lk(mu_);
  return held_error_;
}

bool OutboxOrder::held_send_pending() {
  std::lock_guard lk(mu_);
  for (const auto& h : held_)
    if (h.sending && !h.sending->settled()) return true;
  return false;
}

void OutboxOrder::spent(std::int64_t row) {
  std::lock_guard lk(mu_);
  spent_.insert(row);
}

bool OutboxOrder::is_spent(std::int64_t row) {
  std::lock_guard lk(mu_);
  return spent_.contains(row);
}

void OutboxOrder::delete_spent(store::StateStore& store) {
  std::vector<std::int64_t> rows;
  {
    std::lock_guard lk(mu_);
    rows.assign(spent_.begin(), spent_.end());
  }
  for (const std::int64_t row : rows) {
    if (!store.delete_outbox_row(row)) continue;
    std::lock_guard lk(mu_);
    spent_.erase(row);
  }
}

bool OutboxOrder::ready() {
  std::lock_guard lk(mu_);
  return serving_ == next_ && sending_ == 0;
}

void OutboxOrder::watch(const std::shared_ptr<rt::Waker>& waker) {
  std::lock_guard lk(mu_);
  wakers_.add(waker);
}

bool OutboxOrder::SendsEnded::ready() {
  std::lock_guard lk(order.mu_);
  return order.sending_ == 0;
}

void OutboxOrder::SendsEnded::watch(const std::shared_ptr<rt::Waker>& waker) { order.watch(waker); }

Outbound::Outbound(rt::QueueReceiver<Queued> rx_, std::shared_ptr<store::StateStore> store_,
                   std::string game_id_, std::shared_ptr<OutboxOrder> order_)
    : rx(std::move(rx_)), store(std::move(store_)), game_id(std::move(game_id_)), order(std::move(order_)) {}

Outbound::~Outbound() {
  if (counted_) order->send_ends();
}

bool Outbound::ready() { return has_again_ || rx.ready(); }

void Outbound::watch(const std::shared_ptr<rt::Waker>& waker) { rx.watch(waker); }

bool Outbound::finished() { return is_closed() || (!has_again_ && rx.finished()); }

void Outbound::close() {
  std::lock_guard lk(set_aside_mu_);
  if (closed_) return;
  closed_ = true;
  rx.close();
  leftovers_ = rx.drain();
}

bool Outbound::is_closed() {
  std::lock_guard lk(set_aside_mu_);
  return closed_;
}

Unkept Outbound::write_leftovers() {
  std::lock_guard lk(mu_);
  return write_leftovers_locked();
}

void Outbound::task_ends() {
  std::lock_guard lk(mu_);
  settle_locked(Settled::unsent);
  write_leftovers_locked();
}

std::optional<std::int64_t> Outbound::keep_or_hold(Pass& pass, const std::shared_ptr<const ClientMessage>& m,
                                                   std::shared_ptr<OutboxCopy> sending) {
  if (!pass.blocked) {
    auto row = store_local_change(*store, game_id, *m);
    if (row) return *row;
    pass.blocked = row.error();
  }
  // The caller was told the edit was accepted: say so, and keep it for the next session.
  std::string line = "[sync] unsent message not kept in outbox for game=";
  line.append(game_id).append(": ").append(*pass.blocked);
  log::error(kSyncTarget, line);
  ++unkept_.count;
  unkept_.error = *pass.blocked;
  order->hold({m, std::move(sending)}, *pass.blocked);
  return std::nullopt;
}

Unkept Outbound::write_leftovers_locked() {
  if (written_) return unkept_;
  written_ = true;
  close();
  // Every copy still to be written comes first: they are older than anything written here.
  drain_copies(true);
  order->delete_spent(*store);
  std::vector<Queued> leftovers;
  {
    std::lock_guard lk(set_aside_mu_);
    leftovers.swap(leftovers_);
  }
  {
    // Kept below, in the same order.
    std::lock_guard lk(copies_mu_);
    rowless_.clear();
  }
  // Edits held for the game before this stop are older than all of these.
  Pass pass{write_held(*order, *store, game_id)};
  if (again_) {
    if (!again_->row()) keep_or_hold(pass, again_->message, nullptr);
    again_.reset();
    has_again_ = false;
  }
  std::optional<std::int64_t> taken_row;
  if (taken_ && taken_->copy) {
    // Its row, if it can have one, stays until the send under way has ended. Without
    // one it is counted and held, and what is left after it waits behind it.
    taken_row = this->taken_row();
    if (!taken_row) {
      taken_row = keep_or_hold(pass, taken_->message, taken_->copy);
      std::lock_guard ck(taken_->copy->mu_);
      taken_->copy->row_ = taken_row;
    }
    taken_held_ = !taken_row;
    order->send_begins();
    counted_ = true;
  }
  for (auto& q : leftovers) {
    if (q.row()) continue;  // already in the outbox, now an ordinary row
    if (!is_edit(*q.message)) continue;
    std::shared_ptr<OutboxCopy> sending;
    if (q.copy) {
      std::lock_guard ck(q.copy->mu_);
      sending = q.copy->after_;
    }
    if (out_already(sending)) continue;
    if (sending && !sending->settled()) {
      // An earlier session still sends it: no row until that ends.
      if (!pass.blocked) pass.blocked = order->held_error();
    } else {
      sending.reset();
    }
    keep_or_hold(pass, q.message, std::move(sending));
  }
  {
    std::lock_guard lk(copies_mu_);
    for (auto it = copies_.begin(); it != copies_.end();) {
      it = (taken_row && *it == *taken_row) ? std::next(it) : copies_.erase(it);
    }
  }
  return unkept_;
}

std::optional<std::int64_t> Outbound::taken_row() { return taken_ ? taken_->row() : std::nullopt; }

std::shared_ptr<OutboxCopy> Outbound::queue_copy(std::shared_ptr<const ClientMessage> message, bool held,
                                                 std::shared_ptr<OutboxCopy> after) {
  auto copy = std::make_shared<OutboxCopy>(std::move(message), std::move(after));
  copy->held_ = held;
  std::lock_guard lk(jobs_mu_);
  jobs_.push_back(copy);
  if (!held) post_writer_locked();
  return copy;
}

void Outbound::post_writer_locked() {
  if (writer_posted_ || jobs_.empty() || !blocking_) return;
  writer_posted_ = true;
  boost::asio::post(*blocking_, [self = shared_from_this()] { self->drain_copies(false); });
}

std::shared_ptr<OutboxCopy> Outbound::copy_later(std::shared_ptr<const ClientMessage> message,
                                                 const rt::Executor& blocking, bool held) {
  {
    std::lock_guard lk(jobs_mu_);
    if (!blocking_) blocking_ = blocking;
  }
  return queue_copy(std::move(message), held, nullptr);
}

void Outbound::release(OutboxCopy& copy) {
  std::lock_guard lk(jobs_mu_);
  copy.held_ = false;
  post_writer_locked();
}

void Outbound::set_live(bool live) {
  live_ = live;
  if (live) return;
  std::lock_guard lk(jobs_mu_);
  for (auto& copy : jobs_) copy->held_ = false;
  post_writer_locked();
}

std::shared_ptr<OutboxCopy> Outbound::copy_now(std::shared_ptr<const ClientMessage> message,
                                               std::shared_ptr<OutboxCopy> after) {
  auto copy = queue_copy(std::move(message), true, std::move(after));
  drain_copies(true);
  return copy;
}

void Outbound::write_copies() { drain_copies(true); }

// One at a time and in order, so that rows keep the queue's order. The pool's writer
// leaves to a thread that is already writing, and stops at a held copy; one that waits
// writes every copy, held or not, until none is left.
void Outbound::drain_copies(bool wait) {
  std::unique_lock lk(jobs_mu_);
  for (;;) {
    if (job_running_) {
      if (!wait) {
        writer_posted_ = false;
        return;
      }
      jobs_cv_.wait(lk);
      continue;
    }
    if (jobs_.empty() || (!wait && jobs_.front()->held_ && !jobs_.front()->ready())) {
      if (!wait) writer_posted_ = false;
      return;
    }
    std::shared_ptr<OutboxCopy> copy = std::move(jobs_.front());
    jobs_.pop_front();
    job_running_ = true;
    lk.unlock();
    write_one(copy);
    lk.lock();
    job_running_ = false;
    jobs_cv_.notify_all();
  }
}

std::optional<std::string> Outbound::write_older_locked() {
  if (auto left = write_held(*order, *store, game_id)) return left;
  while (!rowless_.empty()) {
    const std::shared_ptr<OutboxCopy> c = rowless_.front();
    std::shared_ptr<const ClientMessage> message;
    std::shared_ptr<OutboxCopy> after;
    {
      std::lock_guard ck(c->mu_);
      if (c->settled_ && *c->settled_ != Settled::unsent) {
        rowless_.pop_front();  // sent meanwhile
        continue;
      }
      message = c->message_;
      after = c->after_;
    }
    if (after && !after->settled()) return order->held_error();
    if (out_already(after)) {
      rowless_.pop_front();
      continue;
    }
    auto row = store_local_change(*store, game_id, *message);
    if (!row) return row.error();
    std::optional<std::int64_t> sent_row;
    {
      std::lock_guard ck(c->mu_);
      c->message_.reset();
      if (c->settled_ && *c->settled_ != Settled::unsent)
        sent_row = *row;
      else if (*row)
        c->row_ = *row, copies_.insert(**row);
    }
    rowless_.pop_front();
    if (sent_row) delete_sent(*sent_row);
  }
  return std::nullopt;
}

void Outbound::write_one(const std::shared_ptr<OutboxCopy>& copy) {
  std::vector<std::shared_ptr<rt::Waker>> wake;
  {
    // Held across the write, so that the replay reads a row only once it is owned.
    std::lock_guard lk(copies_mu_);
    std::shared_ptr<const ClientMessage> message;
    std::shared_ptr<OutboxCopy> after;
    {
      std::lock_guard ck(copy->mu_);
      // Sent already: no copy needed.
      if (copy->claimed_ || copy->settled_) return;
      copy->claimed_ = true;
      message = copy->message_;
      after = copy->after_;
    }
    // No row while an older unsent edit of the game has none: this one waits behind it.
    std::optional<std::string> behind = write_older_locked();
    if (!behind && after && !after->settled()) behind = order->held_error();
    const bool needless = !behind && out_already(after);
    Result<std::optional<std::int64_t>> row = std::optional<std::int64_t>();
    if (behind) {
      row = err(std::move(*behind));
    } else if (!needless) {
      row = store_local_change(*store, game_id, *message);
    }
    // Sent all the same while the session lives; a stop or a crash meanwhile may lose it.
    if (!row) log::warn(kSyncTarget, "[sync] queued edit has no outbox copy for game=" + game_id + ": " + row.error());
    std::optional<std::int64_t> sent_row;
    {
      std::lock_guard ck(copy->mu_);
      copy->done_ = true;
      const bool out = copy->settled_ && *copy->settled_ != Settled::unsent;
      if (row && *row) {
        copy->message_.reset();
        if (out)
          sent_row = **row;
        else
          copy->row_ = **row, copies_.insert(**row);
      } else if (!row && !out) {
        rowless_.push_back(copy);  // keeps its message for the next try
      } else {
        copy->message_.reset();
      }
      wake = copy->wakers_.take();
    }
    // Sent while it was written.
    if (sent_row) delete_sent(*sent_row);
  }
  rt::WakerList::wake_all(std::move(wake));
}

void Outbound::disown(std::int64_t row) {
  std::lock_guard lk(copies_mu_);
  copies_.erase(row);
}

void Outbound::abandon(const std::shared_ptr<OutboxCopy>& copy) {
  std::lock_guard lk(copies_mu_);
  std::erase(rowless_, copy);
}

void Outbound::delete_sent(std::int64_t row) {
  Status deleted = store->delete_outbox_row(row);
  if (deleted) return;
  // Replaying it now would send it after newer edits.
  log::warn(kSyncTarget, "[sync] sent outbox row " + std::to_string(row) + " not deleted for game=" + game_id + ": " +
                             deleted.error());
  order->spent(row);
}

Result<std::vector<store::OutboxRow>> Outbound::replay_rows(std::int64_t max_rows) {
  order->delete_spent(*store);
  std::lock_guard lk(copies_mu_);
  auto rows = store->read_outbox(game_id, max_rows);
  if (!rows) return rows;
  std::erase_if(*rows, [&](const store::OutboxRow& r) { return copies_.contains(r.id) || order->is_spent(r.id); });
  return rows;
}

Status Outbound::keep(const ClientMessage& message) {
  std::lock_guard lk(mu_);
  if (is_closed()) write_leftovers_locked();
  return keep_in_order(*order, *store, game_id, message);
}

const ClientMessage* Outbound::take() {
  std::lock_guard lk(mu_);
  // Taken before and never settled: not known to be out.
  settle_locked(Settled::unsent);
  if (counted_) {
    counted_ = false;
    order->send_ends();
  }
  // A close between this test and the receive leaves nothing to receive.
  if (is_closed()) return nullptr;
  if (again_) {
    taken_ = std::move(again_);
    again_.reset();
    has_again_ = false;
  }
  while (!taken_) {
    taken_ = rx.try_recv();
    if (!taken_) return nullptr;
    std::shared_ptr<OutboxCopy> after;
    if (const auto& copy = taken_->copy) {
      std::lock_guard ck(copy->mu_);
      after = copy->after_;
    }
    if (out_already(after)) {
      // An earlier session's send of it got out.
      abandon(taken_->copy);
      taken_.reset();
    }
  }
  if (const auto& copy = taken_->copy) {
    // This send decides from now on.
    std::lock_guard ck(copy->mu_);
    copy->after_.reset();
    copy->settled_.reset();
  }
  return taken_->message.get();
}

void Outbound::settle(Settled how) {
  std::lock_guard lk(mu_);
  settle_locked(how);
}

void Outbound::settle_locked(Settled how) {
  if (!taken_) return;
  const std::shared_ptr<OutboxCopy> copy = taken_->copy;
  std::optional<std::int64_t> row;
  if (copy) {
    if (how == Settled::unsent && !written_) {
      // Its copy is wanted after all: written now if it is not yet, or tried again, ahead
      // of everything queued after it.
      drain_copies(true);
      std::lock_guard cl(copies_mu_);
      bool unwritten = false;
      {
        std::lock_guard ck(copy->mu_);
        unwritten = !copy->row_ && !copy->claimed_;
        copy->claimed_ = copy->done_ = true;
      }
      if (unwritten) rowless_.push_front(copy);
      (void)write_older_locked();
    }
    std::vector<std::shared_ptr<rt::Waker>> wake;
    {
      std::lock_guard ck(copy->mu_);
      copy->settled_ = how;
      row = copy->row_;
      wake = copy->wakers_.take();
    }
    rt::WakerList::wake_all(std::move(wake));
    // Copies queued behind it may be waiting for it to leave the front.
    std::lock_guard jl(jobs_mu_);
    post_writer_locked();
  }
  if (row) {
    // Sent or unsendable: its row goes. Unsent: the row stays, ahead of the queue, for
    // the next connection's replay.
    if (how != Settled::unsent) delete_sent(*row);
    disown(*row);
  } else if (taken_held_) {
    // Held by the stop: if it got out, whoever meets it next drops it; else it stays
    // first among the held edits.
  } else if (copy && how != Settled::unsent) {
    abandon(copy);  // out, no row needed
  } else if (copy) {
    // Ahead of everything still queued: sent first on the next connection, or kept first
    // by a stop (which gives every message it finds taken a row or holds it).
    again_ = std::move(taken_);
    has_again_ = true;
  }
  taken_held_ = false;
  if (counted_) {
    counted_ = false;
    order->send_ends();
  }
  taken_.reset();
}

}  // namespace detail

SessionInbox::~SessionInbox() {
  if (out_) out_->task_ends();
}

SessionInbox& SessionInbox::operator=(SessionInbox&& o) noexcept {
  if (this != &o) {
    if (out_) out_->task_ends();
    out_ = std::move(o.out_);
  }
  return *this;
}

rt::Source& SessionInbox::source() { return *out_; }

const ClientMessage* SessionInbox::take() { return out_ ? out_->take() : nullptr; }

void SessionInbox::set_live(bool live) {
  if (out_) out_->set_live(live);
}

void SessionInbox::settle(Settled how) {
  if (out_) out_->settle(how);
}

bool SessionInbox::finished() const { return !out_ || out_->finished(); }

rt::Source& SessionInbox::replay_gate() { return *out_->order; }

Result<std::vector<store::OutboxRow>> SessionInbox::replay_rows(std::int64_t max_rows) {
  return out_->replay_rows(max_rows);
}

void SessionInbox::delete_sent(std::int64_t row) {
  if (out_) out_->delete_sent(row);
}

SessionEnds make_session_ends(SessionSharedRef shared, std::shared_ptr<store::StateStore> store,
                              std::shared_ptr<detail::OutboxOrder> order) {
  auto [tx, rx] = rt::make_queue<Queued>();
  auto [cancel_tx, cancel_rx] = rt::make_cancel();
  std::string game_id = shared->game_id;
  if (!order) order = std::make_shared<detail::OutboxOrder>();
  auto out = std::make_shared<detail::Outbound>(std::move(rx), std::move(store), std::move(game_id), std::move(order));
  SessionEnds ends;
  ends.handle.cancel.emplace(std::move(cancel_tx));
  ends.handle.outbound = std::move(tx);
  ends.handle.shared = std::move(shared);
  ends.handle.pending = out;
  ends.inbox = SessionInbox(std::move(out));
  ends.cancel = std::move(cancel_rx);
  return ends;
}

// ---- manager ------------------------------------------------------------------------

SyncManager::SyncManager(std::shared_ptr<store::StateStore> store)
    : sessions_(std::make_shared<rt::AsyncLocked<Map>>()), store_(std::move(store)) {}

std::shared_ptr<SyncManager> new_sync_manager(std::shared_ptr<store::StateStore> store) {
  return std::make_shared<SyncManager>(std::move(store));
}

std::shared_ptr<detail::OutboxOrder> SyncManager::order_for(const std::string& game_id) {
  std::lock_guard lk(orders_mu_);
  auto& order = orders_[game_id];
  if (!order) order = std::make_shared<detail::OutboxOrder>();
  return order;
}

SessionEnds SyncManager::new_session_ends(SessionSharedRef shared) {
  auto order = order_for(shared->game_id);
  std::vector<detail::OutboxOrder::Held> held = order->take_held();
  SessionEnds ends = make_session_ends(std::move(shared), store_, std::move(order));
  for (auto& h : held) {
    if (out_already(h.sending)) continue;
    // One whose send is still under way goes by that send's end.
    std::shared_ptr<OutboxCopy> after = h.sending && !h.sending->settled() ? h.sending : nullptr;
    auto copy = ends.handle.pending->copy_now(h.message, std::move(after));
    ends.handle.outbound.send(Queued{std::move(h.message), std::move(copy)});
  }
  return ends;
}

void SyncManager::drop_held(const std::string& game_id) { (void)order_for(game_id)->take_held(); }

rt::Task<Status> SyncManager::write_in_turn(std::shared_ptr<detail::Outbound> leaving,
                                            detail::OutboxOrder::Turn turn) {
  co_await rt::wait_ready(turn);
  const Unkept unkept = leaving->write_leftovers();
  if (unkept.count > 0) co_return err(unkept_text(unkept));
  co_return Status{};
}

rt::Task<Status> SyncManager::stop_session(std::string game_id) {
  std::shared_ptr<detail::Outbound> leaving;
  detail::OutboxOrder::Turn turn;
  {
    auto map = co_await sessions_->lock();
    auto it = map->find(game_id);
    if (it == map->end()) co_return Status{};
    SessionHandle handle = std::move(it->second);
    map->erase(it);
    if (handle.cancel) handle.cancel->fire();  // a task that already ended is no error
    leaving = std::move(handle.pending);
    if (leaving) {
      leaving->close();
      // An edit sent after this finds no session; its turn comes after this one.
      turn = order_for(game_id)->take_turn();
    }
  }
  if (leaving) co_return co_await write_in_turn(std::move(leaving), std::move(turn));
  co_return Status{};
}

rt::Task<Status> SyncManager::update_session_url(std::string game_id, std::string ws_url) {
  auto map = co_await sessions_->lock();
  auto it = map->find(game_id);
  if (it == map->end()) co_return err(no_active_session(game_id));
  {
    auto url = co_await it->second.shared->ws_url.lock();
    *url = std::move(ws_url);
  }
  log::info(kSyncTarget, "[sync] updated ws url (token refresh) for game=" + game_id);
  co_return Status{};
}

rt::Task<SyncManager::Attempt> SyncManager::try_send(const std::string& game_id, ClientMessage message,
                                                    bool want_turn) {
  auto map = co_await sessions_->lock();
  auto it = map->find(game_id);
  Attempt a{SendOutcome::queued, nullptr, {}};
  if (it == map->end()) {
    a.outcome = SendOutcome::no_session;
  } else if (!it->second.outbound.send(std::move(message))) {
    a.outcome = SendOutcome::closed;
    a.pending = it->second.pending;
  }
  if (a.outcome != SendOutcome::queued && want_turn) a.turn = order_for(game_id)->take_turn();
  co_return a;
}

rt::Task<Status> SyncManager::send_to_session(std::string game_id, ClientMessage message) {
  Attempt a = co_await try_send(game_id, std::move(message), false);
  switch (a.outcome) {
    case SendOutcome::queued:
      co_return Status{};
    case SendOutcome::no_session:
      co_return err(no_active_session(game_id));
    case SendOutcome::closed:
      break;
  }
  co_return err(std::string(kSessionClosed));
}

rt::Task<SyncManager::Attempt> SyncManager::find_queue(const std::string& game_id) {
  auto map = co_await sessions_->lock();
  auto it = map->find(game_id);
  Attempt a{SendOutcome::no_session, nullptr, order_for(game_id)->take_turn()};
  if (it != map->end()) {
    a.outcome = it->second.outbound.is_closed() ? SendOutcome::closed : SendOutcome::queued;
    a.pending = it->second.pending;
  }
  co_return a;
}

rt::Task<bool> SyncManager::push(const std::string& game_id, const std::shared_ptr<detail::Outbound>& into,
                                 Queued queued) {
  auto map = co_await sessions_->lock();
  auto it = map->find(game_id);
  co_return it != map->end() && it->second.pending == into && it->second.outbound.send(std::move(queued));
}

Status SyncManager::keep_in_outbox(const std::string& game_id, const ClientMessage& message) {
  return keep_in_order(*order_for(game_id), *store_, game_id, message);
}

rt::Task<Status> SyncManager::send_or_enqueue(std::string game_id, ClientMessage message) {
  if (!is_edit(message)) {
    ClientMessage copy = message;
    Attempt a = co_await try_send(game_id, std::move(copy), false);
    if (a.outcome == SendOutcome::queued) co_return Status{};
    co_return queue_local_change(*store_, game_id, message);
  }
  // In turn, behind the rows of a session stopped before this call and of earlier calls;
  // the turn ends when this returns, so the queue's order is the rows' order.
  Attempt a = co_await find_queue(game_id);
  co_await rt::wait_ready(a.turn);
  if (a.outcome == SendOutcome::queued) {
    auto shared = std::make_shared<const ClientMessage>(std::move(message));
    const bool live = a.pending->is_live();
    auto copy = a.pending->copy_later(shared, rt::current_runtime().blocking_executor(), live);
    if (co_await push(game_id, a.pending, Queued{shared, copy})) {
      // The queue and the copies have its place now: later edits need not wait.
      { detail::OutboxOrder::Turn done = std::move(a.turn); }
      // Answered once the edit is safe: sent, or in the outbox.
      if (live) {
        rt::Deadline grace(rt::scaled(kSendBeforeCopy));
        if (co_await rt::select(*copy, grace) == 1) a.pending->release(*copy);
      }
      co_await rt::wait_ready(*copy);
      co_return Status{};
    }
    // Stopped or replaced meanwhile: its copy, once written, is an ordinary row.
    a.pending->write_copies();
    if (const auto row = copy->row()) {
      a.pending->disown(*row);
      co_return Status{};
    }
    a.pending->abandon(copy);
    message = *shared;
  }
  // A stopped session's send may still decide whether the edit it held goes first.
  if (std::shared_ptr<detail::OutboxOrder> order = order_for(game_id); order->held_send_pending()) {
    rt::Deadline gave_up(rt::scaled(kReplayGateWait));
    (void)co_await rt::select(order->sends_ended(), gave_up);
  }
  // An ended session's queue may still be moving its leftovers to the outbox.
  if (a.pending) co_return a.pending->keep(message);
  co_return keep_in_outbox(game_id, message);
}

rt::Task<std::optional<mirror::EngineKind>> SyncManager::session_engine_kind(std::string game_id) {
  auto map = co_await sessions_->lock();
  auto it = map->find(game_id);
  if (it == map->end()) co_return std::nullopt;
  co_return it->second.shared->engine_kind;
}

rt::Task<SessionSharedRef> SyncManager::session_shared(std::string game_id) {
  auto map = co_await sessions_->lock();
  auto it = map->find(game_id);
  if (it == map->end()) co_return nullptr;
  co_return it->second.shared;
}

rt::Task<Status> SyncManager::register_session(std::string game_id, SessionHandle handle) {
  std::shared_ptr<detail::Outbound> replaced;
  detail::OutboxOrder::Turn turn;
  {
    auto map = co_await sessions_->lock();
    auto it = map->find(game_id);
    if (it == map->end()) {
      map->emplace(std::move(game_id), std::move(handle));
      co_return Status{};
    }
    SessionHandle old = std::exchange(it->second, std::move(handle));
    replaced = std::move(old.pending);
    if (replaced) {
      replaced->close();
      turn = order_for(game_id)->take_turn();
    }
    // `old` drops here: its cancel sender goes without a value, which its task reads as
    // cancelled.
  }
  if (replaced) co_return co_await write_in_turn(std::move(replaced), std::move(turn));
  co_return Status{};
}

}  // namespace velmor::sync
