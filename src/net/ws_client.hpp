#pragma once
// WebSocket client (ws and wss) for the sync session. A connection has one reader
// task of its own that pushes everything that arrives into a queue; the caller selects
// on that queue beside its other sources, so nothing is lost to a select turn it did not
// win, and no pending read is ever cancelled. The reader stops reading while the queue
// holds more than a bound (the peer's sends then back up in TCP) and reads on once the
// caller has taken enough; nothing is dropped.
// Writes are serialised by the connection; one of which the peer takes nothing for the
// reply time fails the connection, and so does a Ping its Pong does not answer in time
// (see WsSettings). Dropping the connection closes the
// socket. The client sends no Close frame, ever: a Close from the peer, or a frame
// the client fails the connection for, closes the socket at once, so a peer that
// keeps its end open cannot hold the connection. Error texts never carry the URL,
// whose query holds an access token.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/http_client.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/queue.hpp"
#include "runtime/result.hpp"

namespace velmor::net {

// Incoming messages and frames above this many bytes end the connection.
inline constexpr std::uint64_t kWsMaxIncomingBytes = 16777216;
inline constexpr std::size_t kWsWriteBufferBytes = 131072;
// A text larger than this goes as a fragmented message of frames this large (the last
// one smaller); smaller ones go as one frame.
inline constexpr std::size_t kWsFrameBytes = kWsWriteBufferBytes;
// What may wait unsent in the socket: about one frame.
inline constexpr std::size_t kWsUnsentBytes = kWsWriteBufferBytes;
inline constexpr std::size_t kWsMaxQueuedBytes = 64u << 20;

struct WsSettings {
  TlsSettings tls;
  // Reading stops while messages received and not yet taken hold more than this many
  // bytes (so at most one message more is held).
  std::size_t max_queued_bytes = kWsMaxQueuedBytes;
  // Non-zero: a Ping the client sent must be answered by its Pong within this time, else
  // the connection has failed (an Error on the receiving side). An empty Ping then carries
  // a payload of the connection's own, so that its Pong is told from an unsolicited one;
  // what else the peer sends (its own Pings, pushes) answers nothing. The time counts from
  // when the peer acknowledged the Ping's bytes (they may wait behind large sends), and
  // not while a frame from the peer is arriving (the Pong may wait behind it), nor while
  // the reader, having read a Ping of the peer's during a write, waits for the frame being
  // written to end (the Pong behind that Ping is unread meanwhile), nor while reading is
  // stopped for the bound above (it starts again in full when reading goes on). A Pong
  // that carries no waiting Ping's payload answers none; the failure counts them.
  // A send, or a Ping not yet acknowledged, of which the peer acknowledges no byte for this
  // long fails the connection, whether reading is stopped or not; what the peer sends
  // meanwhile does not count, and a peer that takes the sends slowly never fails them.
  rt::Clock::duration ping_reply_deadline{};
};

// One item of the receiving side. After a Close or an Error nothing else comes, and
// the queue ends (recv() -> nullopt) once the reader is done; a connection that just
// ends (end of stream) only ends the queue.
struct WsIncoming {
  enum class Kind { Text, Binary, Ping, Pong, Close, Error };
  Kind kind = Kind::Text;
  // The message, the control frame's payload, the close reason, or the error text.
  std::string data;
  std::uint16_t close_code = 0;  // Close only; 0 when the frame carried none
  bool too_big = false;          // Error only: an incoming message or frame over the limit
};

namespace detail {
class WsStream;
class WsReadGate;
}  // namespace detail

// The receiving side's queue, which counts the bytes it holds for the reader's bound.
class WsIncomingQueue final : public rt::Source {
 public:
  WsIncomingQueue(rt::QueueReceiver<WsIncoming> rx, std::shared_ptr<detail::WsReadGate> gate);
  ~WsIncomingQueue();
  WsIncomingQueue(WsIncomingQueue&&) noexcept;
  WsIncomingQueue& operator=(WsIncomingQueue&&) noexcept;

  // The next item if one is queued; after this queue won a select, nullopt means the end.
  std::optional<WsIncoming> try_recv();
  std::size_t size() const { return rx_.size(); }
  // Bytes of the items queued now, and the most they have been.
  std::size_t queued_bytes() const;
  std::size_t most_queued_bytes() const;
  // Refuses further items and lets a stopped reader end.
  void close();

  bool ready() override { return rx_.ready(); }
  void watch(const std::shared_ptr<rt::Waker>& waker) override { rx_.watch(waker); }

 private:
  rt::QueueReceiver<WsIncoming> rx_;
  std::shared_ptr<detail::WsReadGate> gate_;
};

// How a run of texts went: how many got out whole, from the first, and a failure when
// that is not all of them.
struct WsTextsSent {
  std::size_t whole = 0;
  Status status;
};

class WsConnection {
 public:
  WsConnection(std::shared_ptr<detail::WsStream> stream, WsIncomingQueue rx);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Everything received, in arrival order. A Ping has already been answered by the
  // client with a Pong of the same payload (the library does it inside the read).
  WsIncomingQueue& incoming() { return rx_; }

  // Each sends one message and flushes it (a large text as frames of kWsFrameBytes, so
  // that the peer's Pings are answered while it goes); calls wait for the writes before
  // them. When `stop` is given and becomes ready while the write still waits (a peer that
  // stopped reading), the connection is closed and the send fails, unless the message's
  // last frame got out first.
  // `spent`, when given, gets the text's buffer back once the write has ended, for the
  // caller's next text: a large frame then does not fault in fresh pages each time.
  boost::asio::awaitable<Status> send_text(std::string text, rt::Source* stop = nullptr, std::string* spent = nullptr);
  // The texts as one message each, back to back in one write (as send_text for each, but
  // for the turns between them). `whole` says how many got out whole, from the first;
  // `texts` is given back as it was, for the caller's next ones.
  boost::asio::awaitable<WsTextsSent> send_texts(std::vector<std::string>& texts, rt::Source* stop = nullptr);
  // Control payloads are at most 125 bytes. With a reply time set, an empty Ping's payload
  // is the connection's own (see WsSettings).
  boost::asio::awaitable<Status> send_ping(std::string payload, rt::Source* stop = nullptr);
  boost::asio::awaitable<Status> send_pong(std::string payload, rt::Source* stop = nullptr);
  // A send closed the connection because its `stop` came first (even if that frame got out).
  bool stopped() const { return stopped_; }

  struct Write;  // one write's state, shared with the task that does it

 private:
  boost::asio::awaitable<Status> send(int kind, std::string payload, rt::Source* stop);
  boost::asio::awaitable<void> write_with(std::shared_ptr<Write> write, rt::Source* stop);
  std::shared_ptr<detail::WsStream> stream_;
  WsIncomingQueue rx_;
  rt::AsyncMutex write_mu_;
  bool stopped_ = false;
};

struct WsConnectError {
  std::string text;
  // Set when the server answered the upgrade with an HTTP response other than 101.
  std::optional<std::uint16_t> http_status;
};

class WsConnectResult {
 public:
  WsConnectResult(std::unique_ptr<WsConnection> c) : conn_(std::move(c)) {}
  WsConnectResult(WsConnectError e) : error_(std::move(e)) {}

  bool ok() const { return conn_ != nullptr; }
  explicit operator bool() const { return ok(); }
  std::unique_ptr<WsConnection>& connection() { return conn_; }
  const WsConnectError& error() const { return error_; }

 private:
  std::unique_ptr<WsConnection> conn_;
  WsConnectError error_;
};

// Connects to a "ws" or "wss" URL, sending only the upgrade request's own headers.
// No time-out: the attempt ends when the network says so.
boost::asio::awaitable<WsConnectResult> ws_connect(boost::asio::any_io_executor ex,
                                                   std::string url, WsSettings settings = {});

}  // namespace velmor::net
