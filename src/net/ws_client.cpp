// URL handling and the stream-independent half of the WebSocket client.
#include "net/ws_client.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/ws_stream.hpp"
#include "runtime/cancel.hpp"

namespace velmor::net {
namespace {

using WsTarget = detail::RequestTarget;

// Surrounding spaces and controls are dropped; what remains must be a valid URL.
Result<WsTarget> prepare(std::string_view in) {
  auto trim = [](unsigned char c) { return c <= 0x20; };
  while (!in.empty() && trim(static_cast<unsigned char>(in.front()))) in.remove_prefix(1);
  while (!in.empty() && trim(static_cast<unsigned char>(in.back()))) in.remove_suffix(1);
  return detail::parse_request_target(in, "ws", "wss");
}

}  // namespace

namespace detail {

bool WsReadGate::add(std::size_t bytes) {
  std::lock_guard lock(m_);
  queued_ += bytes;
  most_ = std::max(most_, queued_);
  return queued_ > limit_ && !closed_;
}

void WsReadGate::take(std::size_t bytes) {
  std::shared_ptr<rt::Waker> wake;
  {
    std::lock_guard lock(m_);
    queued_ -= std::min(bytes, queued_);
    if (queued_ <= limit_) wake = std::move(waiting_);
  }
  if (wake) wake->wake();
}

rt::Task<bool> WsReadGate::wait_open() {
  for (;;) {
    std::shared_ptr<rt::Waker> w;
    {
      std::lock_guard lock(m_);
      if (closed_) co_return false;
      if (queued_ <= limit_) co_return true;
      waiting_ = std::make_shared<rt::Waker>();
      w = waiting_;
    }
    co_await w->wait();
  }
}

void WsReadGate::close() {
  std::shared_ptr<rt::Waker> wake;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    wake = std::move(waiting_);
  }
  if (wake) wake->wake();
}

std::size_t WsReadGate::queued() const {
  std::lock_guard lock(m_);
  return queued_;
}

std::size_t WsReadGate::most() const {
  std::lock_guard lock(m_);
  return most_;
}

}  // namespace detail

WsIncomingQueue::WsIncomingQueue(rt::QueueReceiver<WsIncoming> rx, std::shared_ptr<detail::WsReadGate> gate)
    : rx_(std::move(rx)), gate_(std::move(gate)) {}
WsIncomingQueue::~WsIncomingQueue() { close(); }
WsIncomingQueue::WsIncomingQueue(WsIncomingQueue&&) noexcept = default;
WsIncomingQueue& WsIncomingQueue::operator=(WsIncomingQueue&&) noexcept = default;

std::optional<WsIncoming> WsIncomingQueue::try_recv() {
  std::optional<WsIncoming> item = rx_.try_recv();
  if (item && gate_) gate_->take(item->data.size());
  return item;
}

std::size_t WsIncomingQueue::queued_bytes() const { return gate_ ? gate_->queued() : 0; }
std::size_t WsIncomingQueue::most_queued_bytes() const { return gate_ ? gate_->most() : 0; }

void WsIncomingQueue::close() {
  rx_.close();
  if (gate_) gate_->close();
}

WsConnection::WsConnection(std::shared_ptr<detail::WsStream> stream, WsIncomingQueue rx)
    : stream_(std::move(stream)), rx_(std::move(rx)) {}

WsConnection::~WsConnection() {
  rx_.close();
  stream_->close();
}

boost::asio::awaitable<Status> WsConnection::send_text(std::string text, rt::Source* stop, std::string* spent) {
  co_return co_await send(detail::kWsText, std::move(text), stop, spent);
}
boost::asio::awaitable<Status> WsConnection::send_ping(std::string payload, rt::Source* stop) {
  co_return co_await send(detail::kWsPing, std::move(payload), stop);
}
boost::asio::awaitable<Status> WsConnection::send_pong(std::string payload, rt::Source* stop) {
  co_return co_await send(detail::kWsPong, std::move(payload), stop);
}

namespace {

using WriteError = std::optional<std::string>;

// The payload and, once its write has ended, the outcome.
struct Write {
  std::string payload;
  WriteError error{"sending failed: the connection is closed"};
};

// A write that runs on its own, so that its caller can stop waiting for it. `done` fires
// once `write->error` holds the outcome (or goes unfired if the task never runs).
boost::asio::awaitable<void> write_on_its_own(std::shared_ptr<detail::WsStream> stream, int kind,
                                              std::shared_ptr<Write> write, rt::CancelSender done) {
  write->error = co_await stream->write(kind, write->payload);
  done.fire();
}

}  // namespace

boost::asio::awaitable<Status> WsConnection::send(int kind, std::string payload, rt::Source* stop,
                                                 std::string* spent) {
  rt::AsyncMutex::Guard g = co_await write_mu_.lock();
  WriteError e;
  if (!stop) {
    e = co_await stream_->write(kind, payload);
    if (spent) *spent = std::move(payload);
  } else {
    auto write = std::make_shared<Write>();
    write->payload = std::move(payload);
    auto [done_tx, done] = rt::make_cancel();
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          write_on_its_own(stream_, kind, write, std::move(done_tx)), boost::asio::detached);
    const std::size_t first = co_await rt::select(*stop, done);
    if (first == 0 && !done.is_cancelled()) {
      // Closing the socket ends the write; its own outcome still tells whether the
      // frame was out before that.
      stopped_ = true;
      stream_->close();
      co_await done.wait();
    }
    e = write->error;
    // Fired or dropped, the task no longer reads the buffer.
    if (spent && done.is_cancelled()) *spent = std::move(write->payload);
  }
  if (e) co_return err(std::move(*e));
  co_return Status{};
}

boost::asio::awaitable<WsConnectResult> ws_connect(boost::asio::any_io_executor ex,
                                                   std::string url, WsSettings settings) {
  Result<WsTarget> p = prepare(url);
  if (!p) co_return WsConnectError{p.error(), std::nullopt};
  std::shared_ptr<detail::WsStream> s;
  if (p->target.tls) {
    auto made = detail::make_tls_ws(ex, std::move(p->target), settings.tls);
    if (!made) co_return WsConnectError{made.error(), std::nullopt};
    s = std::move(*made);
  } else {
    s = detail::make_plain_ws(ex, std::move(p->target));
  }
  detail::WsOpenOutcome opened = co_await s->open(std::move(p->host_header),
                                                  std::move(p->request_target));
  if (opened.error) {
    s->close();
    co_return WsConnectError{std::move(*opened.error), opened.http_status};
  }
  auto [tx, rx] = rt::make_queue<WsIncoming>();
  auto gate = std::make_shared<detail::WsReadGate>(settings.max_queued_bytes);
  s->start_reader(std::move(tx), gate, settings.ping_reply_deadline);
  co_return std::make_unique<WsConnection>(std::move(s), WsIncomingQueue(std::move(rx), std::move(gate)));
}

}  // namespace velmor::net
