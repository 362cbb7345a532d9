#include "sync/inbound_dispatch.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "sync/dispatch.hpp"
#include "sync/session_loop.hpp"

namespace velmor::sync {

// The connection's end of the answers, cut when the dispatch goes without finish().
struct InboundDispatch::Shared {
  std::mutex mu;
  Answered answered;
  void operator()(std::string_view request_id, bool acked) {
    std::lock_guard lk(mu);
    if (answered) answered(request_id, acked);
  }
};

namespace {

// Answers taken into one write at most.
constexpr std::size_t kAnswerRun = 1024;

std::optional<std::string> answered_request(const ServerMessage& m) {
  if (const auto* c = std::get_if<Conflict>(&m)) return c->request_id;
  if (const auto* e = std::get_if<ErrorMessage>(&m)) return e->request_id;
  return std::nullopt;
}

// The table in the header.
enum class State { reading, holding, ended, stopped };

struct Reader {
  EventSink& app;
  SessionSharedRef shared;
  std::shared_ptr<store::StateStore> store;
  std::shared_ptr<InboundDispatch::Shared> answers;
  net::WsIncomingQueue& frames;
  State state = State::reading;

  // The message of a frame; none for what carries no message, and at the end.
  std::optional<ServerMessage> message_of(net::WsIncoming item) {
    switch (item.kind) {
      case net::WsIncoming::Kind::Text: {
        auto message = parse_server_message(item.data);
        if (!message) {
          std::string line = "[sync] inbound parse failed: " + message.error() + " (frame: ";
          line.append(first_chars(item.data, FRAME_LOG_CHARS)).append(")");
          log::warn(kSyncTarget, line);
          return std::nullopt;
        }
        return std::move(message).value();
      }
      case net::WsIncoming::Kind::Close:
        state = State::ended;
        return std::nullopt;
      case net::WsIncoming::Kind::Error:
        log::warn(kSyncTarget, "[sync] inbound stream error: " + item.data);
        state = State::ended;
        return std::nullopt;
      case net::WsIncoming::Kind::Ping:  // the client has already answered it
      case net::WsIncoming::Kind::Pong:
      case net::WsIncoming::Kind::Binary:
        return std::nullopt;
    }
    return std::nullopt;
  }

  void dispatch(ServerMessage m) {
    const std::optional<std::string> answer = answered_request(m);
    dispatch_server_message(app, shared, std::move(m), store);
    if (answer) (*answers)(*answer, false);
  }

  // Takes the answers queued now, up to a run's worth, into `run`: each one's edit is
  // received as it is taken. Stops at a message that is not an answer (given back in
  // `after`: nothing behind it is taken) and at the stream's end.
  void take_answers(std::vector<Ack>& run, std::optional<ServerMessage>& after, rt::CancelReceiver& stop) {
    while (state == State::reading && !after && run.size() < kAnswerRun && frames.size() > 0 &&
           !stop.is_cancelled()) {
      std::optional<net::WsIncoming> item = frames.try_recv();
      if (!item) break;
      take(std::move(*item), run, after);
    }
  }

  void take(net::WsIncoming item, std::vector<Ack>& run, std::optional<ServerMessage>& after) {
    std::optional<ServerMessage> m = message_of(std::move(item));
    if (!m) return;
    if (auto* ack = std::get_if<Ack>(&*m)) {
      receive(std::move(*ack), run);
    } else {
      after = std::move(m);
    }
  }

  // The edit is received at once: what holds it is the service's copy, not the manifest
  // row (a file whose row is missing equals the cloud's copy, which a later check takes as
  // in sync). So its caller waits for no write.
  void receive(Ack ack, std::vector<Ack>& run) {
    (*answers)(ack.request_id, true);
    run.push_back(std::move(ack));
  }

  static rt::Task<void> write_run(std::shared_ptr<store::StateStore> store, std::string game_id,
                                  std::vector<std::pair<std::string, std::optional<std::string>>> rows,
                                  rt::CancelSender written) {
    (void)co_await store->update_synced_hashes_async(std::move(game_id), std::move(rows));
    (void)written.fire();
  }

  // `first` and the answers behind it: their manifest rows a run to a write, and each
  // answer's event once its run is written, in order. While a run is written the next
  // answers are read and received, so one commit does not hold the next answers' callers.
  // The message that ended the answers, if any, is given back.
  rt::Task<std::optional<ServerMessage>> answer_run(Ack first, rt::CancelReceiver& stop) {
    std::vector<Ack> taken;
    receive(std::move(first), taken);
    std::vector<Ack> writing;
    rt::CancelReceiver written;
    std::optional<ServerMessage> after;
    for (;;) {
      take_answers(taken, after, stop);
      if (writing.empty()) {
        if (taken.empty()) break;
        writing.swap(taken);
        std::vector<std::pair<std::string, std::optional<std::string>>> rows;
        rows.reserve(writing.size());
        for (const Ack& ack : writing) rows.push_back(ack_manifest_row(ack));
        auto [tx, rx] = rt::make_cancel();
        written = std::move(rx);
        rt::spawn(write_run(store, shared->game_id, std::move(rows), std::move(tx)));
      }
      const bool more = state == State::reading && !after && taken.size() < kAnswerRun && !stop.is_cancelled();
      if (more) {
        if (co_await rt::select(written, frames, stop) == 1 && frames.size() == 0) {
          // Ready with nothing queued is the stream's end, unless a frame came just now.
          std::optional<net::WsIncoming> item = frames.try_recv();
          if (item) {
            take(std::move(*item), taken, after);
          } else {
            state = State::ended;
          }
        }
      } else {
        (void)co_await written.wait();
      }
      if (written.is_cancelled()) {
        for (const Ack& ack : writing) emit_ack(app, shared->game_id, ack);
        writing.clear();
      }
    }
    co_return after;
  }
};

rt::Task<void> serve(Reader reader, rt::CancelReceiver stop, rt::CancelReceiver live, rt::CancelSender ended,
                     rt::CancelSender done) {
  // A spawned task runs at once inside its spawner until it first waits: not here, where
  // ready frames would keep it from ever handing the connection back.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  std::optional<ServerMessage> held_end;  // while holding
  for (;;) {
    if (reader.state == State::holding) {
      (void)co_await rt::select(stop, live);
      // A replay that ended lets the end go, even with the stop right behind it.
      if (!live.is_cancelled()) {
        reader.state = State::stopped;
        break;
      }
      reader.dispatch(std::move(*held_end));
      held_end.reset();
      reader.state = State::reading;
    }
    if (reader.state != State::reading) break;
    // No frame is taken once the stop came, whichever source the select would pick.
    std::size_t which = 0;
    if (!stop.is_cancelled()) which = co_await rt::select(stop, reader.frames);
    if (which == 0) {
      reader.state = State::stopped;
      break;
    }
    std::optional<net::WsIncoming> item = reader.frames.try_recv();
    if (!item) {
      reader.state = State::ended;  // end of stream
      break;
    }
    std::optional<ServerMessage> m = reader.message_of(std::move(*item));
    while (m) {
      if (std::holds_alternative<SnapshotComplete>(*m) && !live.is_cancelled()) {
        held_end = std::move(m);
        reader.state = State::holding;
        break;
      }
      if (auto* ack = std::get_if<Ack>(&*m)) {
        m = co_await reader.answer_run(std::move(*ack), stop);
        continue;
      }
      reader.dispatch(std::move(*m));
      break;
    }
  }
  if (reader.state == State::ended) (void)ended.fire();
  (void)done.fire();
}

}  // namespace

InboundDispatch::InboundDispatch(EventSink& app, SessionSharedRef shared, std::shared_ptr<store::StateStore> store,
                                 net::WsIncomingQueue& frames, Answered answered)
    : shared_(std::make_shared<Shared>()) {
  shared_->answered = std::move(answered);
  auto [stop_tx, stop_rx] = rt::make_cancel();
  auto [live_tx, live_rx] = rt::make_cancel();
  auto [ended_tx, ended_rx] = rt::make_cancel();
  auto [done_tx, done_rx] = rt::make_cancel();
  stop_ = std::move(stop_tx);
  live_ = std::move(live_tx);
  ended_ = std::move(ended_rx);
  done_ = std::move(done_rx);
  Reader reader{app, std::move(shared), std::move(store), shared_, frames};
  rt::spawn(serve(std::move(reader), std::move(stop_rx), std::move(live_rx), std::move(ended_tx), std::move(done_tx)));
}

InboundDispatch::~InboundDispatch() {
  std::lock_guard lk(shared_->mu);
  shared_->answered = nullptr;
}

rt::Source& InboundDispatch::ended() { return ended_; }

void InboundDispatch::set_live() { (void)live_.fire(); }

rt::Task<void> InboundDispatch::finish() {
  (void)stop_.fire();
  (void)co_await done_.wait();
}

}  // namespace velmor::sync
