#include "sync/sync_manager.hpp"

#include <utility>
#include <vector>

#include "log/log.hpp"
#include "mirror/base64.hpp"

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

// Rows for messages nobody will send any more. A failure here loses an edit the
// caller was told was accepted, so it is at least logged.
std::optional<std::int64_t> keep_or_log(store::StateStore& store, std::string_view game_id,
                                        const ClientMessage& m) {
  auto row = store_local_change(store, game_id, m);
  if (row) return *row;
  std::string line = "[sync] unsent message not kept in outbox for game=";
  line.append(game_id).append(": ").append(row.error());
  log::error(kSyncTarget, line);
  return std::nullopt;
}

}  // namespace

Status queue_local_change(store::StateStore& store, std::string_view game_id, const ClientMessage& message) {
  auto row = store_local_change(store, game_id, message);
  if (!row) return std::move(row).take_error();
  return {};
}

// ---- outgoing queue -----------------------------------------------------------------

namespace detail {

Outbound::Outbound(rt::QueueReceiver<ClientMessage> rx_, std::shared_ptr<store::StateStore> store_,
                   std::string game_id_)
    : rx(std::move(rx_)), store(std::move(store_)), game_id(std::move(game_id_)) {}

void Outbound::retire() {
  std::lock_guard lk(mu_);
  retired_ = true;
  rx.close();
  if (taken_ && !taken_row_) taken_row_ = keep_or_log(*store, game_id, *taken_);
  for (auto& m : rx.drain()) keep_or_log(*store, game_id, m);
}

Status Outbound::keep(const ClientMessage& message) {
  std::lock_guard lk(mu_);
  return queue_local_change(*store, game_id, message);
}

const ClientMessage* Outbound::take() {
  std::lock_guard lk(mu_);
  taken_ = rx.try_recv();
  taken_row_.reset();
  return taken_ ? &*taken_ : nullptr;
}

void Outbound::settle(Settled how) {
  std::lock_guard lk(mu_);
  if (!taken_) return;
  if (taken_row_) {
    // Kept by a stop while the send was under way.
    if (how != Settled::unsent) (void)store->delete_outbox_row(*taken_row_);
  } else if (how == Settled::unsent && !retired_) {
    // Ahead of everything still queued, which a later retire writes after it.
    keep_or_log(*store, game_id, *taken_);
  }
  taken_.reset();
  taken_row_.reset();
}

}  // namespace detail

SessionInbox::~SessionInbox() {
  if (out_) out_->retire();
}

SessionInbox& SessionInbox::operator=(SessionInbox&& o) noexcept {
  if (this != &o) {
    if (out_) out_->retire();
    out_ = std::move(o.out_);
  }
  return *this;
}

rt::Source& SessionInbox::source() { return out_->rx; }

const ClientMessage* SessionInbox::take() { return out_ ? out_->take() : nullptr; }

void SessionInbox::settle(Settled how) {
  if (out_) out_->settle(how);
}

bool SessionInbox::finished() const { return !out_ || out_->rx.finished(); }

SessionEnds make_session_ends(SessionSharedRef shared, std::shared_ptr<store::StateStore> store) {
  auto [tx, rx] = rt::make_queue<ClientMessage>();
  auto [cancel_tx, cancel_rx] = rt::make_cancel();
  std::string game_id = shared->game_id;
  auto out = std::make_shared<detail::Outbound>(std::move(rx), std::move(store), std::move(game_id));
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

rt::Task<void> SyncManager::stop_session(std::string game_id) {
  auto map = co_await sessions_->lock();
  auto it = map->find(game_id);
  if (it == map->end()) co_return;
  SessionHandle handle = std::move(it->second);
  map->erase(it);
  if (handle.cancel) handle.cancel->fire();  // a task that already ended is no error
  // Still under the map lock: an edit sent after this call finds no session and goes
  // to the outbox after these.
  if (handle.pending) handle.pending->retire();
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

rt::Task<SyncManager::Attempt> SyncManager::try_send(const std::string& game_id, ClientMessage message) {
  auto map = co_await sessions_->lock();
  auto it = map->find(game_id);
  if (it == map->end()) co_return Attempt{SendOutcome::no_session, nullptr};
  if (!it->second.outbound.send(std::move(message))) co_return Attempt{SendOutcome::closed, it->second.pending};
  co_return Attempt{SendOutcome::queued, nullptr};
}

rt::Task<Status> SyncManager::send_to_session(std::string game_id, ClientMessage message) {
  Attempt a = co_await try_send(game_id, std::move(message));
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

rt::Task<Status> SyncManager::send_or_enqueue(std::string game_id, ClientMessage message) {
  ClientMessage copy = message;
  Attempt a = co_await try_send(game_id, std::move(copy));
  if (a.outcome == SendOutcome::queued) co_return Status{};
  // The queue of an ended session may still be moving its leftovers to the outbox;
  // this row must come after them.
  if (a.pending) co_return a.pending->keep(message);
  co_return queue_local_change(*store_, game_id, message);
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

rt::Task<void> SyncManager::register_session(std::string game_id, SessionHandle handle) {
  auto map = co_await sessions_->lock();
  auto it = map->find(game_id);
  if (it == map->end()) {
    map->emplace(std::move(game_id), std::move(handle));
    co_return;
  }
  SessionHandle old = std::exchange(it->second, std::move(handle));
  if (old.pending) old.pending->retire();
  // `old` drops here: its cancel sender goes without a value, which its task reads as
  // cancelled.
}

}  // namespace velmor::sync
