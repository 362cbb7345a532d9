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
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  const WsTextsSent sent = co_await send_texts(texts, stop);
  if (spent && !texts.empty()) *spent = std::move(texts.front());
  co_return sent.status;
}
boost::asio::awaitable<Status> WsConnection::send_ping(std::string payload, rt::Source* stop) {
  co_return co_await send(detail::kWsPing, std::move(payload), stop);
}
boost::asio::awaitable<Status> WsConnection::send_pong(std::string payload, rt::Source* stop) {
  co_return co_await send(detail::kWsPong, std::move(payload), stop);
}

// What a write reads, and once it has ended, its outcome. Shared with the write's own
// task: the caller's frame may be gone before that task ends (the runtime's shutdown).
struct WsConnection::Write {
  int kind = detail::kWsText;
  std::string payload;             // a control frame's
  std::vector<std::string> texts;  // or the texts
  WsTextsSent out{0, err("sending failed: the connection is closed")};
};

namespace {

using Write = WsConnection::Write;

boost::asio::awaitable<void> write_now(const std::shared_ptr<detail::WsStream>& stream, Write& write) {
  if (write.kind == detail::kWsText) {
    write.out = co_await stream->write_texts(write.texts);
  } else if (std::optional<std::string> e = co_await stream->write(write.kind, write.payload)) {
    write.out.status = err(std::move(*e));
  } else {
    write.out.status = Status{};
  }
}

// A write that runs on its own, so that its caller can stop waiting for it. `done` fires
// once `write->out` holds the outcome (or goes unfired if the task never runs).
boost::asio::awaitable<void> write_on_its_own(std::shared_ptr<detail::WsStream> stream, std::shared_ptr<Write> write,
                                       rt::CancelSender done) {
  co_await write_now(stream, *write);
  done.fire();
}

}  // namespace

boost::asio::awaitable<WsTextsSent> WsConnection::send_texts(std::vector<std::string>& texts, rt::Source* stop) {
  auto write = std::make_shared<Write>();
  write->texts = std::move(texts);
  co_await write_with(write, stop);
  texts = std::move(write->texts);
  co_return std::move(write->out);
}

boost::asio::awaitable<Status> WsConnection::send(int kind, std::string payload, rt::Source* stop) {
  auto write = std::make_shared<Write>();
  write->kind = kind;
  write->payload = std::move(payload);
  co_await write_with(write, stop);
  co_return std::move(write->out.status);
}

boost::asio::awaitable<void> WsConnection::write_with(std::shared_ptr<Write> write, rt::Source* stop) {
  rt::AsyncMutex::Guard g = co_await write_mu_.lock();
  if (!stop) {
    co_await write_now(stream_, *write);
    co_return;
  }
  auto [done_tx, done] = rt::make_cancel();
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, write_on_its_own(stream_, write, std::move(done_tx)),
                        boost::asio::detached);
  const std::size_t first = co_await rt::select(*stop, done);
  if (first == 0 && !done.is_cancelled()) {
    // Closing the socket ends the write; its own outcome still tells whether the
    // frames were out before that.
    stopped_ = true;
    stream_->close();
    co_await done.wait();
  }
  // Fired or dropped, the task no longer reads the buffers: a dropped one left them as
  // they were, and its outcome says nothing went.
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
