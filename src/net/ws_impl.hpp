#pragma once
// The WebSocket connection over any Beast-compatible stream. Included only by the
// one .cpp of each stream type. Every operation on the Beast stream runs on one
// strand: the reader task, the writes and the close.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "log/log.hpp"
#include "net/tcp_progress.hpp"
#include "net/ws_frame_tally.hpp"
#include "net/ws_stream.hpp"

namespace velmor::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto ws_use_tuple = asio::as_tuple(asio::use_awaitable);

// Resolves and connects, leaving the socket's options as they are.
asio::awaitable<std::optional<std::string>> ws_connect_tcp(tcp::socket& sock, const Target& t);
// Describes a failed read or write, never naming the URL.
std::string ws_describe(const boost::system::error_code& ec);
// The connection ended without an error worth reporting.
bool ws_plain_end(const boost::system::error_code& ec);

inline constexpr std::size_t kWsReadReserve = 256 * 1024;
inline constexpr std::string_view kWsLogTarget = "velmor::net";

// How the bytes read from the peer went, for the Ping's reply time: a frame that is still
// arriving is progress, and the time between the reads that carry it on is not counted
// against a Pong that waits behind it. Frames taken whole in one read (the peer's own
// Pings, small pushes) carry nothing over. Strand state.
class ReadProgress {
 public:
  void read(std::size_t n, rt::Clock::time_point now) {
    if (n == 0) return;
    if (bytes_ != at_frame_end_) carried_ += now - std::max(last_read_, from_);
    bytes_ += n;
    last_read_ = now;
  }
  // A frame or message has been taken whole: what was read so far belongs to it (a start
  // of the next one read with it counts from the next read on).
  void frame_ended() { at_frame_end_ = bytes_; }
  // Starts counting the carried time afresh.
  void count_from(rt::Clock::time_point now) {
    from_ = now;
    carried_ = {};
  }
  // Since count_from: time between reads that carried on a frame in progress.
  rt::Clock::duration carried() const { return carried_; }
  // The time until `now` is accounted for otherwise: the next read carries over none of it.
  void skip_to(rt::Clock::time_point now) { last_read_ = std::max(last_read_, now); }

 private:
  std::uint64_t bytes_ = 0;
  std::uint64_t at_frame_end_ = 0;
  rt::Clock::time_point last_read_{};
  rt::Clock::time_point from_{};
  rt::Clock::duration carried_{};
};

// The layer right under the WebSocket. Once the library stops counting the connection
// as open (a Close came in, or a frame the connection is failed for), the Close it would
// send back is swallowed and its closing handshake ends by closing the socket: the
// client never sends a Close of its own, and a peer that never closes cannot hold the
// connection (its reads, its writes, the caller's sends) open.
template <class Next>
class DropOnClose {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit DropOnClose(Args&&... args) : next_(std::forward<Args>(args)...) {}

  // `closing` tells whether the connection has stopped being open; set after the upgrade,
  // from when on the frames written are tallied, and what is read belongs to frames.
  void arm(std::function<bool()> closing) {
    closing_ = std::move(closing);
    tally_ = std::make_shared<FrameTally>();
    progress_->frame_ended();
  }
  std::uint64_t messages_written() const { return tally_ ? tally_->messages() : 0; }
  // Every read from the layer below, a frame's part or a control frame's included.
  ReadProgress& progress() { return *progress_; }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          auto ex = asio::get_associated_executor(handler, next_.get_executor());
          next_.async_read_some(bufs, asio::bind_executor(ex, [progress = progress_, h = std::move(handler)](
                                                                  boost::system::error_code ec, std::size_t n) mutable {
                                  progress->read(n, rt::Clock::now());
                                  std::move(h)(ec, n);
                                }));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (!closing_) return next_.async_write_some(buffers, std::forward<Token>(token));
    if (!closing_()) {
      return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
          [this](auto handler, const Buffers& bufs) {
            auto ex = asio::get_associated_executor(handler, next_.get_executor());
            // The tally is shared: a completion may run after this layer is gone.
            next_.async_write_some(
                bufs, asio::bind_executor(ex, [tally = tally_, bufs, h = std::move(handler)](
                                                  boost::system::error_code ec, std::size_t n) mutable {
                  std::size_t left = n;
                  for (auto it = asio::buffer_sequence_begin(bufs); left > 0 && it != asio::buffer_sequence_end(bufs);
                       ++it) {
                    const asio::const_buffer b(*it);
                    const std::size_t take = std::min(left, b.size());
                    tally->feed(static_cast<const unsigned char*>(b.data()), take);
                    left -= take;
                  }
                  std::move(h)(ec, n);
                }));
          },
          token, buffers);
    }
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, executor_type ex, std::size_t n) {
          asio::post(ex, beast::bind_front_handler(std::move(handler), boost::system::error_code{}, n));
        },
        token, get_executor(), asio::buffer_size(buffers));
  }

  template <class Handler>
  friend void async_teardown(beast::role_type, DropOnClose& s, Handler&& handler) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(s).close(ignored);
    asio::post(s.get_executor(),
               beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code{}));
  }
  friend void teardown(beast::role_type, DropOnClose& s, boost::system::error_code& ec) {
    ec = {};
    boost::system::error_code ignored;
    beast::get_lowest_layer(s).close(ignored);
  }

 private:
  Next next_;
  std::function<bool()> closing_;
  std::shared_ptr<FrameTally> tally_;
  // Shared: a completion may run after this layer is gone.
  std::shared_ptr<ReadProgress> progress_ = std::make_shared<ReadProgress>();
};

// `Derived::open_transport()` connects the layers below the WebSocket.
template <class Derived, class Next>
class WsStreamBase : public WsStream, public std::enable_shared_from_this<WsStreamBase<Derived, Next>> {
 public:
  using Ws = websocket::stream<DropOnClose<Next>, false>;

  template <class... Args>
  explicit WsStreamBase(asio::strand<asio::any_io_executor> strand, Args&&... args)
      : strand_(strand), ws_(std::forward<Args>(args)...), reply_timer_(strand), send_timer_(strand) {}

  asio::awaitable<WsOpenOutcome> open(std::string host_header, std::string target) override {
    auto self = this->shared_from_this();
    co_return co_await asio::co_spawn(strand_, self->do_open(std::move(host_header), std::move(target)),
                                      asio::use_awaitable);
  }

  void start_reader(rt::QueueSender<WsIncoming> tx, std::shared_ptr<WsReadGate> gate,
                    rt::Clock::duration ping_reply_deadline) override {
    reply_deadline_ = ping_reply_deadline;
    asio::co_spawn(strand_, read_loop(this->shared_from_this(), std::move(tx), std::move(gate)), asio::detached);
  }

  asio::awaitable<std::optional<std::string>> write(int kind, std::string& payload) override {
    auto self = this->shared_from_this();
    co_return co_await asio::co_spawn(strand_, self->do_write(kind, payload), asio::use_awaitable);
  }

  asio::awaitable<WsTextsSent> write_texts(std::vector<std::string>& texts) override {
    auto self = this->shared_from_this();
    co_return co_await asio::co_spawn(strand_, self->do_write_texts(texts), asio::use_awaitable);
  }

  void close() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      self->closed_ = true;
      self->reply_timer_.cancel();
      self->send_timer_.cancel();
      boost::system::error_code ignored;
      beast::get_lowest_layer(self->ws_).close(ignored);
    });
  }

 protected:
  asio::strand<asio::any_io_executor> strand_;
  Ws ws_;

 private:
  asio::awaitable<WsOpenOutcome> do_open(std::string host_header, std::string target) {
    WsOpenOutcome out;
    if (std::optional<std::string> e = co_await static_cast<Derived*>(this)->open_transport()) {
      out.error = std::move(*e);
      co_return out;
    }
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWsWriteBufferBytes);
    ws_.read_message_max(kWsMaxIncomingBytes);
    websocket::response_type res;
    auto [ec] = co_await ws_.async_handshake(res, host_header, target, ws_use_tuple);
    if (ec == websocket::error::upgrade_declined) {
      auto code = static_cast<std::uint16_t>(res.result_int());
      out.http_status = code;
      out.error = "the server refused the WebSocket upgrade: " + status_text(code);
      co_return out;
    }
    if (ec) {
      out.error = "WebSocket handshake failed: " + ws_describe(ec);
      co_return out;
    }
    ws_.next_layer().arm([this] { return !ws_.is_open(); });
    bound_unsent_bytes();
    co_return out;
  }

  // What the socket holds unsent stays near one frame, so that a Pong the reader writes
  // between two frames waits behind that much only, not behind megabytes. Without the
  // option the kernel's own bound holds.
  void bound_unsent_bytes() {
#ifdef TCP_NOTSENT_LOWAT
    const int bytes = static_cast<int>(kWsUnsentBytes);
    (void)::setsockopt(native_socket(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
#endif
  }

  // The texts go one after another in one write; between two of them, as between two
  // frames of one, the reader's Pong gets in.
  asio::awaitable<WsTextsSent> do_write_texts(const std::vector<std::string>& texts) {
    if (closed_) co_return WsTextsSent{0, err("sending failed: the connection is closed")};
    if (failure_) co_return WsTextsSent{0, err(*failure_)};
    const std::uint64_t before = ws_.next_layer().messages_written();
    boost::system::error_code ec;
    watch_send();
    writing_ = true;
    for (const std::string& text : texts) {
      ec = co_await write_text(text);
      if (ec) break;
    }
    writing_ = false;
    // The peer took nothing for the reply time, and the close may have reset what the
    // socket held: none counts as out.
    if (end_send_watch()) co_return WsTextsSent{0, err(*failure_)};
    if (!ec) co_return WsTextsSent{texts.size(), Status{}};
    // A close that cut the write after the socket took a whole message does not unsend
    // it: the peer still gets it.
    const auto whole =
        std::min(static_cast<std::size_t>(ws_.next_layer().messages_written() - before), texts.size());
    if (whole == texts.size()) co_return WsTextsSent{whole, Status{}};
    co_return WsTextsSent{whole, err(failure_ ? *failure_ : "sending failed: " + ws_describe(ec))};
  }

  // A Ping or a Pong.
  asio::awaitable<std::optional<std::string>> do_write(int kind, const std::string& payload) {
    if (closed_) co_return std::string("sending failed: the connection is closed");
    if (failure_) co_return *failure_;
    if (payload.size() > websocket::ping_data::static_capacity)
      co_return std::string("a control frame payload is limited to 125 bytes");
    // Known before the Ping goes: its Pong may be read before this write's end is seen.
    const bool watched_ping = kind == kWsPing && watching();
    const std::string own = watched_ping && payload.empty() ? next_ping_payload() : std::string();
    const std::string& control = own.empty() ? payload : own;
    if (watched_ping) pings_.push_back(PendingPing{control});
    boost::system::error_code ec;
    watch_send();
    writing_ = true;
    websocket::ping_data pd(control.data(), control.size());
    if (kind == kWsPing)
      std::tie(ec) = co_await ws_.async_ping(pd, ws_use_tuple);
    else
      std::tie(ec) = co_await ws_.async_pong(pd, ws_use_tuple);
    frame_written();
    writing_ = false;
    // Even if it got into the socket just then: the close may have reset the connection
    // with it still unsent.
    if (end_send_watch()) co_return *failure_;
    if (ec) co_return failure_ ? *failure_ : "sending failed: " + ws_describe(ec);
    if (watched_ping) ping_written(control);
    co_return std::nullopt;
  }

  // A text goes as frames of at most kWsFrameBytes. The library answers the peer's Pings
  // inside the read and holds that read until the write side is free: between two frames
  // it is, so the peer's Pings are answered, and what it sends after them read, while a
  // long text is written.
  asio::awaitable<boost::system::error_code> write_text(const std::string& payload) {
    ws_.text(true);
    std::size_t at = 0;
    do {
      const std::size_t n = std::min(kWsFrameBytes, payload.size() - at);
      const bool last = at + n == payload.size();
      auto [ec, written] = co_await ws_.async_write_some(last, asio::buffer(payload.data() + at, n), ws_use_tuple);
      frame_written();
      if (ec) co_return ec;
      at += n;
    } while (at < payload.size());
    co_return boost::system::error_code{};
  }

  bool watching() const { return reply_deadline_ > rt::Clock::duration::zero(); }

  // The library's read that finds a Ping of the peer's waits for the frame being written
  // to end before it answers and reads on: a Pong behind that Ping sits unread meanwhile,
  // and that time is not the peer's. Called inside the read.
  void peer_ping_read() {
    if (writing_ && !held_from_) held_from_ = rt::Clock::now();
  }

  // A frame of ours has ended (or failed): a read held behind it goes on.
  void frame_written() {
    if (!held_from_) return;
    const rt::Clock::time_point now = rt::Clock::now();
    held_ += now - std::max(*held_from_, reply_from_);
    held_from_.reset();
    ws_.next_layer().progress().skip_to(now);
  }

  // Since the reply time started: time the reader was held behind our frames.
  rt::Clock::duration held(rt::Clock::time_point now) const {
    if (!held_from_) return held_;
    return held_ + (now - std::max(*held_from_, reply_from_));
  }

  std::string reply_ms() const {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(reply_deadline_).count());
  }

  // The connection has failed: the reader's pending read, and a write under way, end with
  // the socket, and both report `why`.
  void fail(std::string why) {
    failure_ = std::move(why);
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  // With a reply time set, a write fails once the peer has acknowledged no byte of what
  // this side sends for that long: a peer that reads nothing would hold the write, and
  // every send queued behind it (the session's Ping too), for ever. Only the kernel's
  // count of bytes the peer acknowledged is the write's progress: what the peer sends
  // meanwhile (heartbeat Pings, pushes) says nothing of whether it takes the write, so a
  // peer that stopped reading and keeps sending is cut like a silent one, and a slow one
  // that keeps taking some is never cut. The time runs whether reading is stopped or not.
  void watch_send() {
    if (!watching()) return;
    sending_ = true;
    send_acked_ = bytes_acked();
    send_acked_at_ = rt::Clock::now();
    arm_send_timer(send_acked_at_ + reply_deadline_ / 4);
  }

  // True when the watch failed the write.
  bool end_send_watch() {
    sending_ = false;
    send_timer_.cancel();
    return std::exchange(send_stalled_, false);
  }

  int native_socket() { return beast::get_lowest_layer(ws_).native_handle(); }
  std::optional<std::uint64_t> bytes_acked() { return tcp_bytes_acked(native_socket()); }

  std::string unacknowledged_text() const {
    return "sending failed: the peer acknowledged no byte for " + reply_ms() + " ms";
  }

  void arm_send_timer(rt::Clock::time_point at) {
    send_timer_.expires_at(at);
    send_timer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->send_tick();
    });
  }

  // Every quarter of the reply time while a write is under way.
  void send_tick() {
    if (!sending_ || closed_ || failure_) return;
    const rt::Clock::time_point now = rt::Clock::now();
    // A count the kernel does not give is taken as progress.
    const std::optional<std::uint64_t> acked = bytes_acked();
    if (!acked || acked != send_acked_) {
      send_acked_ = acked;
      send_acked_at_ = now;
    }
    const rt::Clock::time_point due = send_acked_at_ + reply_deadline_;
    if (now < due) return arm_send_timer(std::min(now + reply_deadline_ / 4, due));
    send_stalled_ = true;
    fail(unacknowledged_text());
  }

  // The reply watch. With a reply time set, a Ping sent without a payload of the caller's
  // carries one of the connection's own: a random tag drawn once for the connection and a
  // count. Only a Pong with a Ping's payload answers it, and every Ping before it (a
  // peer may answer only the latest); an unsolicited Pong, or whatever else the peer sends
  // (its own Pings, pushes), answers none. The watch follows the earliest Ping not answered:
  // - until the peer has acknowledged the Ping's bytes (they may wait behind large sends
  //   of this side's), the acknowledged count must move within every reply time, as for a
  //   held write;
  // - from then on its Pong must come within the reply time, not counting the time in which
  //   a frame of the peer's was arriving (the Pong may wait behind a large one), nor the
  //   time the reader waited behind a frame of ours to answer a Ping of the peer's, nor the
  //   time reading is stopped (the time starts again in full when reading goes on).
  struct PendingPing {
    std::string payload;
    bool written = false;
    std::uint64_t end = 0;  // the stream's written bytes once it was written
  };

  std::string next_ping_payload() {
    if (ping_tag_.empty()) {
      std::random_device random;
      char tag[17];
      std::snprintf(tag, sizeof tag, "%08x%08x", random(), random());
      ping_tag_ = tag;
    }
    return ping_tag_ + "-" + std::to_string(++pings_sent_);
  }

  void ping_written(const std::string& payload) {
    for (auto it = pings_.rbegin(); it != pings_.rend(); ++it) {
      if (it->written || it->payload != payload) continue;
      it->written = true;
      // A figure the kernel does not give: taken as acknowledged at once.
      it->end = tcp_bytes_written(native_socket()).value_or(0);
      if (std::next(it) == pings_.rend()) watch_front();
      return;
    }
    // Answered before the write's end was seen.
  }

  // On the reader's turn, inside the read.
  void pong(const std::string& payload) {
    const auto answered = std::find_if(pings_.begin(), pings_.end(),
                                       [&](const PendingPing& p) { return p.payload == payload; });
    if (answered == pings_.end()) {
      if (!pings_.empty()) foreign_pong();
      return;
    }
    foreign_pongs_ = 0;
    pings_.erase(pings_.begin(), std::next(answered));
    reply_timer_.cancel();
    reply_running_ = false;
    watch_front();
  }

  // A peer that answers with an empty Pong, or one of its own, would be left for a dead one
  // every time; the failure says what came instead, and the log says it once.
  void foreign_pong() {
    ++foreign_pongs_;
    static std::atomic<bool> told{false};
    if (foreign_pongs_ == 1 && !told.exchange(true))
      log::warn(kWsLogTarget,
                "[ws] the peer answers a Ping with a Pong that does not carry the Ping's payload; "
                "such a Pong is not taken as an answer");
  }

  std::string no_pong_text() const {
    std::string text = "receiving failed: no Pong answered a Ping within " + reply_ms() + " ms";
    if (foreign_pongs_ > 0)
      text += " (" + std::to_string(foreign_pongs_) + (foreign_pongs_ == 1 ? " Pong" : " Pongs") +
              " came that did not echo its payload)";
    return text;
  }

  void watch_front() {
    if (pings_.empty() || !pings_.front().written) return;
    reply_running_ = false;
    ping_acked_ = bytes_acked();
    ping_acked_at_ = rt::Clock::now();
    reply_check();
  }

  void arm_reply_timer(rt::Clock::time_point at) {
    reply_timer_.expires_at(at);
    reply_timer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->reply_check();
    });
  }

  void start_reply_time(rt::Clock::time_point now) {
    reply_from_ = now;
    held_ = {};
    ws_.next_layer().progress().count_from(now);
  }

  void reply_check() {
    if (closed_ || failure_ || pings_.empty() || !pings_.front().written) return;
    const rt::Clock::time_point now = rt::Clock::now();
    if (!reply_running_) {
      const std::optional<std::uint64_t> acked = bytes_acked();
      if (acked && *acked < pings_.front().end) {
        if (acked != ping_acked_) {
          ping_acked_ = acked;
          ping_acked_at_ = now;
        }
        const rt::Clock::time_point due = ping_acked_at_ + reply_deadline_;
        if (now >= due) return fail(unacknowledged_text());
        // Often enough that the reply time starts close to the acknowledgement.
        return arm_reply_timer(std::min(now + reply_deadline_ / 16, due));
      }
      reply_running_ = true;
      start_reply_time(now);
    }
    if (reading_stopped_) return;
    const rt::Clock::duration counted = now - reply_from_ - ws_.next_layer().progress().carried() - held(now);
    if (counted < reply_deadline_) return arm_reply_timer(now + (reply_deadline_ - counted));
    fail(no_pong_text());
  }

  void stop_reading() {
    reading_stopped_ = true;
    if (reply_running_) reply_timer_.cancel();
  }
  void go_on_reading() {
    reading_stopped_ = false;
    if (!reply_running_ || closed_ || failure_) return;
    const rt::Clock::time_point now = rt::Clock::now();
    start_reply_time(now);
    arm_reply_timer(now + reply_deadline_);
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<WsStreamBase> self,
                                         rt::QueueSender<WsIncoming> tx, std::shared_ptr<WsReadGate> gate) {
    Ws& ws = self->ws_;
    // Called inside the reads of this task, which holds the stream.
    WsStreamBase* const stream = self.get();
    ws.control_callback([tx, gate, stream](websocket::frame_type kind, beast::string_view payload) {
      stream->ws_.next_layer().progress().frame_ended();
      if (kind == websocket::frame_type::close) return;
      if (kind == websocket::frame_type::ping) stream->peer_ping_read();
      WsIncoming item;
      item.kind = kind == websocket::frame_type::ping ? WsIncoming::Kind::Ping
                                                      : WsIncoming::Kind::Pong;
      item.data.assign(payload.data(), payload.size());
      if (item.kind == WsIncoming::Kind::Pong) stream->pong(item.data);
      gate->add(item.data.size());
      tx.send(std::move(item));
    });
    beast::flat_buffer buf;
    buf.reserve(kWsReadReserve);
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buf, ws_use_tuple);
      ws.next_layer().progress().frame_ended();
      if (ec) {
        if (self->closed_ || (ws_plain_end(ec) && !self->failure_)) break;
        WsIncoming item;
        if (self->failure_) {
          item.kind = WsIncoming::Kind::Error;
          item.data = *self->failure_;
        } else if (ec == websocket::error::closed) {
          item.kind = WsIncoming::Kind::Close;
          item.close_code = static_cast<std::uint16_t>(ws.reason().code);
          item.data.assign(ws.reason().reason.data(), ws.reason().reason.size());
        } else {
          item.kind = WsIncoming::Kind::Error;
          item.too_big = ec == websocket::error::message_too_big;
          item.data = item.too_big ? "an incoming message is larger than " +
                                         std::to_string(kWsMaxIncomingBytes) + " bytes"
                                   : "receiving failed: " + ws_describe(ec);
        }
        gate->add(item.data.size());
        tx.send(std::move(item));
        break;
      }
      WsIncoming item;
      item.kind = ws.got_text() ? WsIncoming::Kind::Text : WsIncoming::Kind::Binary;
      item.data = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      // Counted in before it can be taken out.
      const bool stop = gate->add(item.data.size());
      if (!tx.send(std::move(item))) break;  // nobody listens any more
      if (stop) {
        self->stop_reading();
        const bool open = co_await gate->wait_open();
        if (!open || self->closed_) break;
        self->go_on_reading();
      }
    }
    // The callback holds a sender: the queue only ends once it is gone.
    ws.control_callback();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }

  bool closed_ = false;
  // Strand state of the reply watch.
  rt::Clock::duration reply_deadline_{};
  asio::steady_timer reply_timer_;
  std::string ping_tag_;
  std::uint64_t pings_sent_ = 0;
  std::deque<PendingPing> pings_;  // sent and not answered, oldest first
  // The earliest one's acknowledgement, until it is complete: the figure when last looked at.
  std::optional<std::uint64_t> ping_acked_;
  rt::Clock::time_point ping_acked_at_{};
  bool reply_running_ = false;  // its bytes are acknowledged: the reply time runs
  rt::Clock::time_point reply_from_{};
  bool reading_stopped_ = false;
  // Pongs read while a Ping waited that answered none.
  std::uint64_t foreign_pongs_ = 0;
  bool writing_ = false;
  // Since when the reader has been held behind a frame of ours, and for how long it was
  // so since the reply time started.
  std::optional<rt::Clock::time_point> held_from_;
  rt::Clock::duration held_{};
  // Strand state of the watch on the write under way (the same reply time).
  asio::steady_timer send_timer_;
  bool sending_ = false;
  std::optional<std::uint64_t> send_acked_;  // the peer's acknowledged bytes when last looked at
  rt::Clock::time_point send_acked_at_{};
  bool send_stalled_ = false;
  // Why the connection failed, once it has: what the reader and later writes report.
  std::optional<std::string> failure_;
};

}  // namespace velmor::net::detail
