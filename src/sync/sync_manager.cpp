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

void OutboxOrder::hold(std::vector<ClientMessage> messages) {
  std::lock_guard lk(mu_);
  for (auto& m : messages) held_.push_back(std::move(m));
}

std::vector<ClientMessage> OutboxOrder::take_held() {
  std::lock_guard lk(mu_);
  return std::exchange(held_, {});
}

bool OutboxOrder::ready() {
  std::lock_guard lk(mu_);
  return serving_ == next_ && sending_ == 0;
}

void OutboxOrder::watch(const std::shared_ptr<rt::Waker>& waker) {
  std::lock_guard lk(mu_);
  wakers_.add(waker);
}

Outbound::Outbound(rt::QueueReceiver<Queued> rx_, std::shared_ptr<store::StateStore> store_,
                   std::string game_id_, std::shared_ptr<OutboxOrder> order_)
    : rx(std::move(rx_)), store(std::move(store_)), game_id(std::move(game_id_)), order(std::move(order_)) {}

Outbound::~Outbound() {
  if (counted_) order->send_ends();
}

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

std::optional<std::int64_t> Outbound::keep_or_hold(const ClientMessage& m) {
  auto row = store_local_change(*store, game_id, m);
  if (row) return *row;
  // The caller was told the edit was accepted: say so, and keep it for the next session.
  std::string line = "[sync] unsent message not kept in outbox for game=";
  line.append(game_id).append(": ").append(row.error());
  log::error(kSyncTarget, line);
  ++unkept_.count;
  unkept_.error = row.error();
  order->hold({m});
  return std::nullopt;
}

Unkept Outbound::write_leftovers_locked() {
  if (written_) return unkept_;
  written_ = true;
  close();
  // Every copy still to be written comes first: they are older than anything written here.
  drain_copies(true);
  std::vector<Queued> leftovers;
  {
    std::lock_guard lk(set_aside_mu_);
    leftovers.swap(leftovers_);
  }
  std::optional<std::int64_t> taken_row;
  if (taken_) {
    // Its row, if it can have one, stays until the send under way has ended.
    taken_row = this->taken_row();
    if (!taken_row && taken_->copy) {
      auto row = store_local_change(*store, game_id, *taken_->message);
      if (row && *row) {
        std::lock_guard ck(taken_->copy->mu_);
        taken_->copy->row_ = taken_row = **row;
      }
    }
    if (taken_row) {
      order->send_begins();
      counted_ = true;
    }
  } else if (unsent_) {
    if (!unsent_->row()) keep_or_hold(*unsent_->message);
    unsent_.reset();
  }
  for (auto& q : leftovers) {
    if (q.row()) continue;  // already in the outbox, now an ordinary row
    if (is_edit(*q.message)) keep_or_hold(*q.message);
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

std::shared_ptr<OutboxCopy> Outbound::queue_copy(std::shared_ptr<const ClientMessage> message, bool held) {
  auto copy = std::make_shared<OutboxCopy>(std::move(message));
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
  return queue_copy(std::move(message), held);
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

std::shared_ptr<OutboxCopy> Outbound::copy_now(std::shared_ptr<const ClientMessage> message) {
  auto copy = queue_copy(std::move(message), true);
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
    write_one(*copy);
    lk.lock();
    job_running_ = false;
    jobs_cv_.notify_all();
  }
}

void Outbound::write_one(OutboxCopy& copy) {
  std::vector<std::shared_ptr<rt::Waker>> wake;
  {
    // Held across the write, so that the replay reads a row only once it is owned.
    std::lock_guard lk(copies_mu_);
    std::shared_ptr<const ClientMessage> message;
    {
      std::lock_guard ck(copy.mu_);
      // Sent already: no copy needed.
      if (copy.claimed_ || copy.settled_) return;
      copy.claimed_ = true;
      message = copy.message_;
    }
    auto row = store_local_change(*store, game_id, *message);
    if (!row) {
      // Sent all the same while the session lives; a stop or a crash meanwhile may lose it.
      log::warn(kSyncTarget, "[sync] queued edit has no outbox copy for game=" + game_id + ": " + row.error());
    }
    std::optional<std::int64_t> sent_row;
    {
      std::lock_guard ck(copy.mu_);
      copy.done_ = true;
      copy.message_.reset();
      if (row && *row) {
        if (copy.settled_ && *copy.settled_ != Settled::unsent)
          sent_row = **row;
        else
          copy.row_ = **row, copies_.insert(**row);
      }
      wake = copy.wakers_.take();
    }
    // Sent while it was written.
    if (sent_row) (void)store->delete_outbox_row(*sent_row);
  }
  rt::WakerList::wake_all(std::move(wake));
}

void Outbound::disown(std::int64_t row) {
  std::lock_guard lk(copies_mu_);
  copies_.erase(row);
}

Result<std::vector<store::OutboxRow>> Outbound::replay_rows(std::int64_t max_rows) {
  std::lock_guard lk(copies_mu_);
  auto rows = store->read_outbox(game_id, max_rows);
  if (!rows || copies_.empty()) return rows;
  std::erase_if(*rows, [&](const store::OutboxRow& r) { return copies_.contains(r.id); });
  return rows;
}

Status Outbound::keep(const ClientMessage& message) {
  std::lock_guard lk(mu_);
  if (is_closed()) write_leftovers_locked();
  return queue_local_change(*store, game_id, message);
}

const ClientMessage* Outbound::take() {
  std::lock_guard lk(mu_);
  if (counted_) {
    counted_ = false;
    order->send_ends();
  }
  taken_.reset();
  // A close between this test and the receive leaves nothing to receive.
  if (!is_closed()) taken_ = rx.try_recv();
  if (!taken_) return nullptr;
  return taken_->message.get();
}

void Outbound::settle(Settled how) {
  std::lock_guard lk(mu_);
  if (!taken_) return;
  std::optional<std::int64_t> row;
  if (taken_->copy) {
    // Unsent: its copy is wanted after all, so it is written now if it is not yet.
    if (how == Settled::unsent) drain_copies(true);
    std::vector<std::shared_ptr<rt::Waker>> wake;
    {
      std::lock_guard ck(taken_->copy->mu_);
      taken_->copy->settled_ = how;
      row = taken_->copy->row_;
      wake = taken_->copy->wakers_.take();
    }
    rt::WakerList::wake_all(std::move(wake));
    // Copies queued behind it may be waiting for it to leave the front.
    std::lock_guard lk(jobs_mu_);
    post_writer_locked();
  }
  if (row) {
    // Sent or unsendable: its row goes. Unsent: the row stays, ahead of the queue, for
    // the next connection's replay.
    if (how != Settled::unsent) (void)store->delete_outbox_row(*row);
    disown(*row);
  } else if (!written_ && is_closed()) {
    // Stopped, leftovers not written yet: they take it, first.
    if (how == Settled::unsent) unsent_ = std::move(taken_);
  } else if (how == Settled::unsent && is_edit(*taken_->message)) {
    // Ahead of everything still queued, which a later close writes after it.
    keep_or_hold(*taken_->message);
  }
  if (counted_) {
    counted_ = false;
    order->send_ends();
  }
  taken_.reset();
}

}  // namespace detail

SessionInbox::~SessionInbox() {
  if (out_) out_->write_leftovers();
}

SessionInbox& SessionInbox::operator=(SessionInbox&& o) noexcept {
  if (this != &o) {
    if (out_) out_->write_leftovers();
    out_ = std::move(o.out_);
  }
  return *this;
}

rt::Source& SessionInbox::source() { return out_->rx; }

const ClientMessage* SessionInbox::take() { return out_ ? out_->take() : nullptr; }

void SessionInbox::set_live(bool live) {
  if (out_) out_->set_live(live);
}

void SessionInbox::settle(Settled how) {
  if (out_) out_->settle(how);
}

bool SessionInbox::finished() const { return !out_ || out_->rx.finished(); }

rt::Source& SessionInbox::replay_gate() { return *out_->order; }

Result<std::vector<store::OutboxRow>> SessionInbox::replay_rows(std::int64_t max_rows) {
  return out_->replay_rows(max_rows);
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
  std::vector<ClientMessage> held = order->take_held();
  SessionEnds ends = make_session_ends(std::move(shared), store_, std::move(order));
  for (auto& m : held) {
    auto message = std::make_shared<const ClientMessage>(std::move(m));
    auto copy = ends.handle.pending->copy_now(message);
    ends.handle.outbound.send(Queued{std::move(message), std::move(copy)});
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
  std::vector<ClientMessage> held = order_for(game_id)->take_held();
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (Status kept = queue_local_change(*store_, game_id, held[i]); !kept) {
      order_for(game_id)->hold(std::vector<ClientMessage>(held.begin() + static_cast<std::ptrdiff_t>(i), held.end()));
      return kept;
    }
  }
  return queue_local_change(*store_, game_id, message);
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
    message = *shared;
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
