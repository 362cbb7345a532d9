#include "sync/sync_manager.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "log/log.hpp"

namespace velmor::sync {

namespace {

// Strict standard base64: padding present and canonical, unused low bits zero.
Result<store::Bytes> decode_base64_strict(std::string_view text) {
  static constexpr auto table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  if (text.size() % 4 != 0) return err("invalid length " + std::to_string(text.size()));
  store::Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t q = 0; q < text.size(); q += 4) {
    const bool last = q + 4 == text.size();
    std::size_t pad = 0;
    if (last) {
      if (text[q + 3] == '=') pad = text[q + 2] == '=' ? 2 : 1;
    }
    std::uint32_t acc = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[q + i];
      if (i >= 4 - pad) {
        acc <<= 6;
        continue;
      }
      const std::int8_t v = table[static_cast<unsigned char>(c)];
      if (v < 0) {
        if (c == '=') return err("invalid padding at offset " + std::to_string(q + i));
        return err("invalid symbol at offset " + std::to_string(q + i));
      }
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
    }
    if ((pad == 1 && (acc & 0xFFu) != 0) || (pad == 2 && (acc & 0xFFFFu) != 0))
      return err("invalid trailing bits at offset " + std::to_string(q + 3 - pad));
    out.push_back(static_cast<std::uint8_t>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(acc >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(acc));
  }
  return out;
}

bool is_file_edit(const ClientMessage& m) {
  return std::holds_alternative<PutFile>(m) || std::holds_alternative<DeleteFile>(m);
}

// Rows for messages nobody will send any more. A failure here loses an edit the
// caller was told was accepted, so it is at least logged.
void keep_or_log(store::StateStore& store, std::string_view game_id, const ClientMessage& m) {
  if (!is_file_edit(m)) return;
  Status s = queue_local_change(store, game_id, m);
  if (!s.ok()) {
    std::string line = "[sync] unsent message not kept in outbox for game=";
    line.append(game_id).append(": ").append(s.error());
    log::error(kSyncTarget, line);
  }
}

}  // namespace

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

Status queue_local_change(store::StateStore& store, std::string_view game_id, const ClientMessage& message) {
  if (const auto* put = std::get_if<PutFile>(&message)) {
    store::Bytes bytes;
    if (put->encoding == Encoding::Base64) {
      auto decoded = decode_base64_strict(put->content);
      if (!decoded) return err("bad base64 in outbox: " + decoded.error());
      bytes = std::move(decoded).value();
    } else {
      bytes.assign(put->content.begin(), put->content.end());
    }
    std::optional<std::string> encoding{std::string(to_string(put->encoding))};
    std::optional<store::Bytes> blob{std::move(bytes)};
    auto r = store.enqueue_outbox(game_id, store::kOutboxPut, put->path, encoding, blob, put->expected_hash);
    if (!r) return std::move(r).take_error();
    return {};
  }
  if (const auto* del = std::get_if<DeleteFile>(&message)) {
    auto r = store.enqueue_outbox(game_id, store::kOutboxDelete, del->path, std::nullopt, std::nullopt,
                                  del->expected_hash);
    if (!r) return std::move(r).take_error();
    return {};
  }
  return {};
}

// ---- outgoing queue -----------------------------------------------------------------

namespace detail {

Outbound::Outbound(rt::QueueReceiver<ClientMessage> rx_, std::shared_ptr<store::StateStore> store_,
                   std::string game_id_)
    : rx(std::move(rx_)), store(std::move(store_)), game_id(std::move(game_id_)) {}

void Outbound::retire() {
  std::lock_guard lk(retire_mu_);
  rx.close();
  for (auto& m : rx.drain()) keep_or_log(*store, game_id, m);
}

Status Outbound::keep(const ClientMessage& message) {
  std::lock_guard lk(retire_mu_);
  return queue_local_change(*store, game_id, message);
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

std::optional<ClientMessage> SessionInbox::try_recv() {
  if (!out_) return std::nullopt;
  return out_->rx.try_recv();
}

bool SessionInbox::finished() const { return !out_ || out_->rx.finished(); }

Status SessionInbox::keep_unsent(const ClientMessage& message) {
  if (!out_ || !is_file_edit(message)) return {};
  return out_->keep(message);
}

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
