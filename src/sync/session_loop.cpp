#include "sync/session_loop.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"
#include "runtime/utf8.hpp"
#include "sync/events.hpp"
#include "sync/inbound_dispatch.hpp"
#include "sync/outbox_replay.hpp"

namespace velmor::sync {

namespace {

using std::chrono::milliseconds;

void emit_game(EventSink& app, std::string_view event, const std::string& game_id) {
  auto body = event_body(GameIdPayload{game_id});
  if (body) app.emit_all(event, std::move(*body));
}

void emit_connect_failed(EventSink& app, const std::string& game_id, const std::string& text) {
  const ErrorMessage m{std::nullopt, "connect_failed", text};
  auto body = event_body(EventEnvelope<ErrorMessage>{game_id, m});
  if (body) app.emit_all("sync://error", std::move(*body));
}

enum class ConnectionEnd { cancelled, ended, fatal };

// One accepted connection, from the subscription to its end. Emits "sync://disconnected"
// for every end but a subscription that cannot be written.
rt::Task<ConnectionEnd> serve_connection(EventSink& app, const SessionSharedRef& shared, SessionInbox& outbound,
                                         const std::shared_ptr<store::StateStore>& store,
                                         rt::CancelReceiver& cancel, net::WsConnection& conn) {
  const std::string& game_id = shared->game_id;
  const ClientMessage subscribe = Subscribe{1, std::nullopt};
  auto sub_text = serialize_client_message(subscribe);
  if (!sub_text) {
    log::error(kSyncTarget, "[sync] subscribe serialize failed: " + sub_text.error());
    co_return ConnectionEnd::fatal;
  }
  // Every send ends when the cancel fires, so a peer that stopped reading cannot hold a
  // stopped session (and its socket) open.
  Status sub_sent = co_await conn.send_text(std::move(*sub_text), &cancel);
  if (!sub_sent) {
    const bool cancelled = cancel.is_cancelled();
    if (!cancelled) log::warn(kSyncTarget, "[sync] subscribe send failed: " + sub_sent.error());
    emit_game(app, "sync://disconnected", game_id);
    co_return cancelled ? ConnectionEnd::cancelled : ConnectionEnd::ended;
  }

  // The rows of earlier runs go first, then the game's edits from the oldest; a send of
  // an earlier connection that is still under way is waited for, so none overtakes it.
  co_await outbound.connect();
  struct Connected {
    SessionInbox& inbox;
    ~Connected() { inbox.disconnect(); }
  } connected{outbound};

  bool cancelled = false;
  {
    // The replay of earlier rows can take minutes: the connection is kept alive and read
    // from the start, as it is once live; only what goes out first differs.
    // After a send that outlasted several intervals one Ping goes, not one for each.
    rt::Interval keepalive(rt::scaled(KEEPALIVE_INTERVAL), rt::MissedTick::delay);
    // The service's messages are read and dispatched beside the sends: the store writes of
    // its answers never hold an edit's frame.
    InboundDispatch inbound(app, shared, store, conn.incoming(),
                            [&outbound](std::string_view id, bool acked) { outbound.answered(id, acked); });
    bool live = true;
    // The last text's buffer, for the next one: a put's text is megabytes.
    std::string spare;
    std::vector<std::string> texts;  // the texts of one write
    // What is queued once the replay is over goes out as it comes, its row only if need be.
    struct Live {
      SessionInbox& inbox;
      bool on = false;
      void start() {
        on = true;
        inbox.set_live(true);
      }
      ~Live() {
        if (on) inbox.set_live(false);
      }
    } live_queue{outbound};
    while (live) {
      const std::size_t which = co_await rt::select(cancel, keepalive, outbound.source(), inbound.ended());
      if (which == 0) {
        cancelled = true;
        live = false;
      } else if (which == 1) {
        keepalive.try_tick();
        Status s = co_await conn.send_ping(std::string(), &cancel);
        if (!s) {
          cancelled = cancel.is_cancelled();
          if (!cancelled) log::warn(kSyncTarget, "[sync] keepalive ping failed: " + s.error());
          live = false;
        }
      } else if (which == 2) {
        using Kind = EditSequence::Connection::Next::Kind;
        const EditSequence::Connection::Next next = outbound.next(&spare);
        switch (next.kind) {
          case Kind::finished:
            live = false;  // stopped, replaced or ended
            continue;
          case Kind::read:
          case Kind::load:
            co_await outbound.run(next.kind);
            continue;
          case Kind::replay_over:
            if (const std::uint64_t n = outbound.replayed(); n > 0)
              log::info(kSyncTarget, "[sync] flushed " + std::to_string(n) + " outbox entries for game=" + game_id);
            live_queue.start();
            inbound.set_live();
            continue;
          case Kind::none:
            continue;
          case Kind::send:
            break;
        }
        // An earlier run's row comes as its text, made in the spare buffer's memory.
        auto text = next.text ? Result<std::string>(std::move(*next.text))
                              : serialize_client_message(*next.message, std::move(spare));
        if (!text) {
          if (next.replayed) {
            log::warn(kSyncTarget, "[sync] outbox serialize failed: " + text.error());
          } else {
            log::error(kSyncTarget, "[sync] outbound serialize failed: " + text.error());
          }
          outbound.settle(Settled::dropped);
          continue;
        }
        texts.clear();
        texts.push_back(std::move(*text));
        // What is queued behind a live edit goes in the same write, a frame each: many
        // edits made at once then cost one turn of this loop and of the socket, not one
        // each. The run is small, so a Ping waits behind little.
        std::optional<std::string> unmade;  // the text of a later one could not be made
        for (std::size_t bytes = texts.back().size(); !next.replayed && texts.size() < kSendRun;) {
          const EditSequence::Connection::Next more = outbound.take_more(kSendRunBytes - std::min(bytes, kSendRunBytes));
          if (more.kind != Kind::send) break;
          auto more_text = serialize_client_message(*more.message, std::string());
          if (!more_text) {
            unmade = more_text.error();
            break;
          }
          bytes += more_text->size();
          texts.push_back(std::move(*more_text));
        }
        const net::WsTextsSent sent = co_await conn.send_texts(texts, &cancel);
        spare = texts.empty() ? std::string() : std::move(texts.front());
        if (spare.capacity() > kSpareTextBytes) spare = std::string();
        for (std::size_t i = 0; i < sent.whole; ++i) outbound.settle(Settled::sent);
        if (!sent.status) {
          cancelled = cancel.is_cancelled();
          if (!cancelled) {
            log::warn(kSyncTarget,
                      std::string(next.replayed ? "[sync] outbox send failed: " : "[sync] outbound send failed: ") +
                          sent.status.error());
          }
          // An edit the caller was told was accepted goes first on the next connection.
          for (std::size_t i = sent.whole; i < texts.size(); ++i) outbound.settle(Settled::unsent);
          live = false;
        }
        if (unmade) {
          log::error(kSyncTarget, "[sync] outbound serialize failed: " + *unmade);
          outbound.settle(Settled::dropped);
        }
      } else {
        live = false;  // the service's stream ended
      }
    }
    // What the service sent and was read reaches the web client before its
    // "sync://disconnected"; a snapshot's end still held for the replay goes with the
    // connection, and so does what came after it.
    co_await inbound.finish();
  }
  // A send that met the cancel closed the connection, so its end may show up first.
  if (conn.stopped()) cancelled = true;
  emit_game(app, "sync://disconnected", game_id);
  co_return cancelled ? ConnectionEnd::cancelled : ConnectionEnd::ended;
}

void enter_degraded(EventSink& app, const std::string& game_id, std::uint32_t failures, std::uint64_t& backoff_ms) {
  backoff_ms = DEGRADED_BACKOFF_MS;
  log::error(kSyncTarget, "[sync] degraded: " + std::to_string(failures) +
                              " consecutive failed/short-lived connections for game=" + game_id + "; retrying every " +
                              std::to_string(DEGRADED_BACKOFF_MS) + "ms");
  emit_game(app, "sync://degraded", game_id);
}

}  // namespace

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) {
    const std::size_t len = utf8_sequence_length(text, i);
    i += len == 0 ? 1 : len;
  }
  return text.substr(0, i);
}

rt::Task<void> run_sync_session(EventSink& app, SessionSharedRef shared, SessionInbox outbound,
                                std::shared_ptr<store::StateStore> store, rt::CancelReceiver cancel,
                                net::WsSettings ws) {
  const std::string game_id = shared->game_id;
  std::uint64_t backoff_ms = INITIAL_BACKOFF_MS;
  std::uint32_t failures = 0;
  auto ex = co_await boost::asio::this_coro::executor;

  for (;;) {
    if (cancel.is_cancelled()) {
      log::info(kSyncTarget, "[sync] session cancelled for game=" + game_id);
      co_return;
    }
    std::string url = co_await shared->current_ws_url();
    log::info(kSyncTarget, "[sync] connecting game=" + game_id);
    // A server that stops answering fails the connection (and so the back-off follows).
    ws.ping_reply_deadline = rt::scaled(kPingReplyDeadline);
    net::WsConnectResult attempt = co_await net::ws_connect(ex, std::move(url), ws);

    if (!attempt) {
      const net::WsConnectError& e = attempt.error();
      ++failures;
      if (e.http_status && (*e.http_status == 401 || *e.http_status == 403)) {
        log::warn(kSyncTarget, "[sync] connect rejected with HTTP " + std::to_string(*e.http_status) +
                                   " for game=" + game_id + " \xE2\x80\x94 requesting token refresh");
        emit_game(app, "sync://auth_expired", game_id);
      }
      const std::uint64_t wait = failures >= DEGRADED_AFTER_FAILURES ? DEGRADED_BACKOFF_MS : backoff_ms;
      log::warn(kSyncTarget, "[sync] connect failed for game=" + game_id + ": " + e.text + " (will retry in " +
                                 std::to_string(wait) + "ms)");
      emit_connect_failed(app, game_id, e.text);
    } else {
      const auto connected_at = rt::Clock::now();
      emit_game(app, "sync://connected", game_id);
      std::unique_ptr<net::WsConnection> conn = std::move(attempt.connection());
      const ConnectionEnd end = co_await serve_connection(app, shared, outbound, store, cancel, *conn);
      if (end != ConnectionEnd::ended) co_return;  // cancelled: nothing logged

      const auto lifetime = rt::Clock::now() - connected_at;
      if (lifetime < rt::scaled(SHORT_LIVED_SECS)) {
        ++failures;
        const auto ms = std::chrono::duration_cast<milliseconds>(lifetime).count();
        log::warn(kSyncTarget, "[sync] short-lived connection for game=" + game_id + " (" + std::to_string(ms) +
                                   "ms, consecutive_failures=" + std::to_string(failures) + ")");
      } else {
        failures = 0;
        backoff_ms = INITIAL_BACKOFF_MS;
      }
      conn.reset();
    }
    if (failures >= DEGRADED_AFTER_FAILURES) enter_degraded(app, game_id, failures, backoff_ms);

    rt::Deadline backoff_over(rt::scaled(milliseconds(backoff_ms)));
    const std::size_t which = co_await rt::select(cancel, backoff_over);
    if (which == 0) {
      log::info(kSyncTarget, "[sync] cancel during backoff for game=" + game_id);
      co_return;
    }
    backoff_ms = std::min(backoff_ms * 2, std::max(backoff_ms, MAX_BACKOFF_MS));
  }
}

rt::Task<Status> start_session(SyncManager& manager, EventSink& app, std::string game_id,
                               std::string engine_game_name, std::filesystem::path local_root,
                               watcher::KnownHashesRef known_hashes, std::string ws_url,
                               mirror::EngineKind engine_kind) {
  Status stopped = co_await manager.stop_session(game_id);
  auto shared = std::make_shared<SessionShared>(game_id, std::move(engine_game_name), std::move(local_root),
                                                std::move(known_hashes), std::move(ws_url), engine_kind);
  SessionEnds ends = manager.new_session_ends(shared);
  // The task may connect and emit before its handle is in the map.
  rt::spawn(run_sync_session(app, shared, std::move(ends.inbox), manager.store(), std::move(ends.cancel)));
  Status registered = co_await manager.register_session(std::move(game_id), std::move(ends.handle));
  co_return stopped ? std::move(registered) : std::move(stopped);
}

}  // namespace velmor::sync
