/*
 * Keeps each game's sync session and its edit sequence. SyncManager holds a map from game id to
 * SessionHandle under an async lock, plus one EditSequence per game that lives as long as the
 * manager. A session is made by attaching to that sequence: the handle gets the session number and
 * the cancel sender, and the session task's SessionInbox gets the same sequence and number along
 * with the cancel receiver. Callers append messages to the sequence through the manager, and the
 * task drains them through its inbox. stop_session, new_session_ends and register_session are
 * called in that order to replace a session.
 */
#include "sync/sync_manager.hpp"

#include <tuple>
#include <utility>

#include "log/log.hpp"
#include "runtime/timing.hpp"

namespace velmor::sync {

// Error text for a game with no entry in the map, or for a non-edit sent with no attached session.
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

// Returns a copy taken under the lock, so update_session_url can swap the URL at any time; the
// session loop reads it again before each connect.
rt::Task<std::string> SessionShared::current_ws_url() {
  auto g = co_await ws_url.lock();
  co_return *g;
}

// ---- the session's end ----------------------------------------------------------------

SessionInbox::~SessionInbox() {
  // The inbox's connection is released before its session is detached from the sequence.
  conn_.reset();
  if (edits_) edits_->detach(session_);
}

// Like the destructor, this first gives up the inbox's own connection and session, then takes over
// the other's.
SessionInbox& SessionInbox::operator=(SessionInbox&& o) noexcept {
  if (this != &o) {
    conn_.reset();
    if (edits_) edits_->detach(session_);
    edits_ = std::move(o.edits_);
    session_ = o.session_;
    conn_ = std::move(o.conn_);
  }
  return *this;
}

EditSequence::Connection& SessionInbox::connection() {
  // The connection is made on first use and then kept until connect() or disconnect() resets it.
  if (!conn_) conn_ = edits_->connect(session_);
  return *conn_;
}

rt::Task<void> SessionInbox::connect() {
  // The old connection is dropped before a new one is made on the same session, so each network
  // connection starts a fresh Connection.
  conn_.reset();
  // No store work: what the store refused is the chores task's.
  conn_ = edits_->connect(session_);
  co_return;
}

void SessionInbox::disconnect() { conn_.reset(); }

rt::Source& SessionInbox::source() { return connection(); }

EditSequence::Connection::Next SessionInbox::next(std::string* text_buffer) {
  // An inbox without a sequence, such as a moved-from one, reports finished, which ends the
  // session loop.
  if (!edits_) return {EditSequence::Connection::Next::Kind::finished};
  return connection().take(text_buffer);
}

EditSequence::Connection::Next SessionInbox::take_more(std::size_t bytes) {
  // Without a connection this returns a default Next, whose kind is not send, so the loop's
  // batching run stops.
  if (!conn_) return {};
  return conn_->take_more(bytes);
}

rt::Task<void> SessionInbox::run(EditSequence::Connection::Next::Kind kind) {
  using Kind = EditSequence::Connection::Next::Kind;
  // The read or load runs on a blocking thread through a pointer that stays valid because conn_ is
  // not reset while this task awaits; the sequence is kicked after it returns.
  EditSequence::Connection* c = &connection();
  auto job = [c, kind] {
    if (kind == Kind::read) c->read();
    if (kind == Kind::load) c->load();
  };
  co_await rt::run_blocking(std::move(job));
  edits_->kick();
}

// A synchronous drain: reads, loads and the end of replay are handled inline on the caller's
// thread until a message is ready, and nullptr means nothing is left.
const ClientMessage* SessionInbox::take() {
  using Kind = EditSequence::Connection::Next::Kind;
  bool wrote = false;
  for (;;) {
    const auto n = next();
    switch (n.kind) {
      case Kind::send:
        return n.message;
      case Kind::read:
        connection().read();
        continue;
      case Kind::load:
        connection().load();
        continue;
      case Kind::replay_over:
        connection().set_live(true);
        continue;
      case Kind::none:
        // What the chores task would do: the rows an edit waits for.
        if (wrote || !edits_) return nullptr;
        // The rows are written at most once per call, so a second empty result returns instead of
        // looping.
        wrote = true;
        (void)edits_->write_rows(nullptr);
        continue;
      default:
        return nullptr;
    }
  }
}

void SessionInbox::settle(Settled how) {
  if (conn_) conn_->settle(how);
}

void SessionInbox::answered(std::string_view request_id, bool acked) {
  if (conn_) conn_->answered(request_id, acked);
}

// True when there is no sequence or when this session has been detached, whether by stopping or by
// being replaced.
bool SessionInbox::finished() { return !edits_ || !edits_->attached(session_); }

bool SessionInbox::replaying() { return edits_ && connection().replaying(); }

std::uint64_t SessionInbox::replayed() { return conn_ ? conn_->replayed() : 0; }

void SessionInbox::set_live(bool live) {
  if (edits_) connection().set_live(live);
}

// Returns false once detached; otherwise the entry from append is dropped, so the caller does not
// wait for the outcome.
bool SessionHandle::send(ClientMessage message) const {
  if (!edits || !edits->attached(session)) return false;
  (void)edits->append(std::make_shared<const ClientMessage>(std::move(message)), session);
  return true;
}

void SessionHandle::close() const {
  if (edits) edits->detach(session);
}

namespace {

// A new session on `edits`: from now on it is the one that sends them.
SessionEnds session_ends_on(std::shared_ptr<EditSequence> edits, SessionSharedRef shared) {
  auto [cancel_tx, cancel_rx] = rt::make_cancel();
  SessionEnds ends;
  // attach gives a session number; number 0 is used elsewhere to mean no attached session.
  ends.handle.session = edits->attach();
  ends.handle.cancel.emplace(std::move(cancel_tx));
  ends.handle.shared = std::move(shared);
  ends.handle.edits = edits;
  ends.inbox = SessionInbox(std::move(edits), ends.handle.session);
  ends.cancel = std::move(cancel_rx);
  return ends;
}

}  // namespace

// Builds a new sequence that is not registered in any manager's per-game map.
SessionEnds make_session_ends(SessionSharedRef shared, std::shared_ptr<store::StateStore> store) {
  auto edits = std::make_shared<EditSequence>(std::move(store), shared->game_id);
  return session_ends_on(std::move(edits), std::move(shared));
}

// ---- manager ------------------------------------------------------------------------

SyncManager::SyncManager(std::shared_ptr<store::StateStore> store)
    : sessions_(std::make_shared<rt::AsyncLocked<Map>>()), store_(std::move(store)) {}

std::shared_ptr<SyncManager> new_sync_manager(std::shared_ptr<store::StateStore> store) {
  return std::make_shared<SyncManager>(std::move(store));
}

std::shared_ptr<EditSequence> SyncManager::edits_of(const std::string& game_id) {
  // edits_mu_ is taken while sessions_ may already be locked (as in send_or_enqueue), so the order
  // is map lock first, then this mutex.
  std::lock_guard lk(edits_mu_);
  auto& edits = edits_[game_id];
  if (!edits) edits = std::make_shared<EditSequence>(store_, game_id);
  return edits;
}

SessionEnds SyncManager::new_session_ends(SessionSharedRef shared) {
  std::shared_ptr<EditSequence> edits = edits_of(shared->game_id);
  return session_ends_on(std::move(edits), std::move(shared));
}

// Creates the game's sequence if it is missing, then clears it.
void SyncManager::drop_edits(const std::string& game_id) { edits_of(game_id)->clear(); }

rt::Task<Status> SyncManager::stop_session(std::string game_id) {
  std::shared_ptr<EditSequence> edits;
  {
    auto map = co_await sessions_->lock();
    auto it = map->find(game_id);
    if (it == map->end()) co_return Status{};
    SessionHandle handle = std::move(it->second);
    map->erase(it);
    if (handle.cancel) handle.cancel->fire();  // a task that already ended is no error
    edits = std::move(handle.edits);
    // An edit after this finds no session, and is accepted with its row only.
    if (edits) edits->detach(handle.session);
  }
  if (!edits) co_return Status{};
  // keep_all runs on a blocking thread after the map lock is released, and its result counts the
  // entries it could not keep.
  auto keep = [edits] { return edits->keep_all(); };
  const Unkept unkept = co_await rt::run_blocking(std::move(keep));
  edits->kick();  // what the store refused is tried again on its own
  if (unkept.count > 0) co_return err(unkept_text(unkept));
  co_return Status{};
}

rt::Task<Status> SyncManager::update_session_url(std::string game_id, std::string ws_url) {
  // Only the shared URL changes; a live connection continues, and the next connect uses the new
  // URL.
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

// Unlike send_or_enqueue, this returns as soon as the message is appended, without waiting for its
// outcome.
rt::Task<Status> SyncManager::send_to_session(std::string game_id, ClientMessage message) {
  auto map = co_await sessions_->lock();
  auto it = map->find(game_id);
  if (it == map->end()) co_return err(no_active_session(game_id));
  const SessionHandle& h = it->second;
  // The game is in the map, but its session has been detached from the sequence.
  if (!h.edits || !h.edits->attached(h.session)) co_return err(std::string(kSessionClosed));
  (void)h.edits->append(std::make_shared<const ClientMessage>(std::move(message)), h.session);
  co_return Status{};
}

std::pair<std::shared_ptr<EditSequence>, std::uint64_t> SyncManager::attached_sequence(const Map& map,
                                                                                       const std::string& game_id) {
  auto it = map.find(game_id);
  // Returns {nullptr, 0} when the game is absent, has no sequence, or its session is detached.
  if (it == map.end() || !it->second.edits || !it->second.edits->attached(it->second.session)) return {nullptr, 0};
  return {it->second.edits, it->second.session};
}

rt::Task<Status> SyncManager::send_or_enqueue(std::string game_id, ClientMessage message) {
  std::shared_ptr<EditSequence> edits;
  EditSequence::EntryRef entry;
  {
    // The manager's turn: the order edits are appended in is the game's order.
    auto map = co_await sessions_->lock();
    std::uint64_t session = 0;
    std::tie(edits, session) = attached_sequence(*map, game_id);
    // A message that is not an edit needs a live session and gets no outcome to wait for.
    if (!is_edit(message)) {
      if (session == 0) co_return err(no_active_session(game_id));
      (void)edits->append(std::make_shared<const ClientMessage>(std::move(message)), session);
      co_return Status{};
    }
    // With no session, the edit joins the game's own sequence under session 0, in the same order a
    // later session replays.
    if (!edits) edits = edits_of(game_id);
    entry = edits->append(std::make_shared<const ClientMessage>(std::move(message)), session);
  }
  // Answered once durable: its row committed (the chores task writes it beside the send),
  // or acked while nothing could replay before it, or refused and held.
  co_await rt::wait_ready(*entry);
  co_return edits->outcome(entry);
}

rt::Task<Result<HeldEdit>> SyncManager::enqueue_held(std::string game_id, ClientMessage message) {
  std::shared_ptr<EditSequence> edits;
  EditSequence::EntryRef entry;
  {
    auto map = co_await sessions_->lock();
    std::uint64_t session = 0;
    std::tie(edits, session) = attached_sequence(*map, game_id);
    if (!edits) edits = edits_of(game_id);
    // The final true marks the entry as held; it stays with the returned HeldEdit until released
    // or withdrawn.
    entry = edits->append(std::make_shared<const ClientMessage>(std::move(message)), session, true);
  }
  co_await rt::wait_ready(*entry);
  if (Status kept = edits->outcome(entry); !kept) {
    // A held edit that could not be kept is withdrawn before the error is returned.
    edits->withdraw(entry);
    co_return std::move(kept).take_error();
  }
  co_return HeldEdit(std::move(edits), std::move(entry));
}

HeldEdit::~HeldEdit() { release(); }

HeldEdit& HeldEdit::operator=(HeldEdit&& o) noexcept {
  if (this != &o) {
    release();
    edits_ = std::move(o.edits_);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

// Releasing and withdrawing both leave the HeldEdit empty, so calling either again, or destroying
// it afterwards, does nothing.
void HeldEdit::release() {
  if (edits_ && entry_) edits_->release(entry_);
  edits_.reset();
  entry_.reset();
}

void HeldEdit::withdraw() {
  if (edits_ && entry_) edits_->withdraw(entry_);
  edits_.reset();
  entry_.reset();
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

// Inserts the handle or replaces an existing one; a replaced handle's session is detached so that
// only the new session sends the game's edits.
rt::Task<Status> SyncManager::register_session(std::string game_id, SessionHandle handle) {
  auto map = co_await sessions_->lock();
  auto it = map->find(game_id);
  if (it == map->end()) {
    map->emplace(std::move(game_id), std::move(handle));
    co_return Status{};
  }
  SessionHandle old = std::exchange(it->second, std::move(handle));
  if (old.edits) old.edits->detach(old.session);
  // `old` drops here: its cancel sender goes without a value, which its task reads as
  // cancelled.
  co_return Status{};
}

}  // namespace velmor::sync
