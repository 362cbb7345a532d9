#pragma once
// The HTTP/1.1 exchange over any connected Beast-compatible stream. Included only by
// the one .cpp of each stream type.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <sys/socket.h>

#include "net/exchange.hpp"
#include "net/tcp_progress.hpp"

namespace velmor::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using namespace boost::asio::experimental::awaitable_operators;

// Describes an error of the body or the head, never naming the request.
std::string describe_read_error(const boost::system::error_code& ec);

// Resolves and connects the TCP layer.
asio::awaitable<Status> connect_tcp(tcp::socket& sock, const Target& t);

// `Stream` supplies connect (TCP plus any handshake) through `Derived::open()`.
template <class Derived, class Stream>
class ExchangeBase : public Exchange {
 public:
  template <class... Args>
  explicit ExchangeBase(Args&&... args)
      : stream_(std::forward<Args>(args)...), strand_(asio::make_strand(stream_.get_executor())), timer_(strand_) {
    buf_.reserve(kIoChunk);
  }
  ~ExchangeBase() override {
    std::lock_guard lk(watch_->mu);
    watch_->socket = nullptr;
    watch_->fd = -1;
  }

  asio::awaitable<Status> run(std::string head, std::uint64_t content_length,
                              BodySource* body) override {
    if (idle_timeout) start_watch();
    std::optional<Status> opened = co_await watched_on_strand(static_cast<Derived*>(this)->open());
    if (!opened) co_return err(std::string(kTimedOut));
    if (!*opened) co_return std::move(*opened);
    if (idle_timeout) {
      std::lock_guard lk(watch_->mu);
      watch_->fd = beast::get_lowest_layer(stream_).native_handle();
    }
    bool write_failed = false;
    Status sent = co_await send(std::move(head), content_length, body, write_failed);
    if (!sent) {
      if (timed_out_) co_return err(std::string(kTimedOut));
      // A server may refuse and close before it has read the whole body: that refusal,
      // when it arrived, is the result. A success cannot be, since the body never got
      // there. Only after a failed write: the connection is then gone, so the read
      // cannot wait forever.
      if (!write_failed) co_return sent;
      Status answered = co_await read_head();
      if (answered && (status < 200 || status > 299)) co_return Status{};
      co_return sent;
    }
    co_return co_await read_head();
  }

  asio::awaitable<Result<std::string_view>> next_chunk() override {
    if (timed_out_) co_return err(std::string(kTimedOut));
    if (pending_error_) {
      std::string e = std::move(*pending_error_);
      pending_error_.reset();
      done_ = true;
      co_return err(std::move(e));
    }
    if (done_) co_return std::string_view{};
    if (body_buf_.empty()) body_buf_.resize(kIoChunk);
    for (;;) {
      if (parser_->is_done()) {
        done_ = true;
        co_return std::string_view{};
      }
      auto& body = parser_->get().body();
      body.data = body_buf_.data();
      body.size = body_buf_.size();
      body.more = true;
      // One composed read until the buffer is full: its reads follow one another on the
      // thread that completes them, where a coroutine resumed after each would be handed
      // between workers.
      std::optional<std::tuple<boost::system::error_code, std::size_t>> read =
          co_await watched(http::async_read(stream_, buf_, *parser_, use_tuple));
      if (!read) {
        done_ = true;
        co_return err(std::string(kTimedOut));
      }
      auto [ec, n] = *read;
      std::size_t got = body_buf_.size() - body.size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        if (got > 0) {
          pending_error_ = describe_read_error(ec);
          co_return std::string_view(body_buf_.data(), got);
        }
        done_ = true;
        co_return err(describe_read_error(ec));
      }
      if (got > 0) co_return std::string_view(body_buf_.data(), got);
    }
  }

 protected:
  Stream stream_;

 private:
  // Runs one step of the exchange. With an idle time-out, a step during which the
  // connection moved no byte for that long is stopped and gives nothing; the connection is
  // then unusable. The timer looks at the kernel's byte counts, so a step may be one
  // composed operation of many reads, and it stops a step by shutting the socket down,
  // which is safe from any thread while the descriptor lives.
  template <class T>
  asio::awaitable<std::optional<T>> watched(asio::awaitable<T> step) {
    if (timed_out_) co_return std::nullopt;
    if (!idle_timeout) co_return co_await std::move(step);
    {
      std::lock_guard lk(watch_->mu);
      watch_->running = true;
      watch_->last = std::chrono::steady_clock::now();
    }
    T r = co_await std::move(step);
    std::lock_guard lk(watch_->mu);
    watch_->running = false;
    if (!watch_->fired) co_return r;
    timed_out_ = true;
    co_return std::nullopt;
  }

  // Connecting runs on the exchange's strand, where the timer closes the socket under it:
  // until the connection is made there are no byte counts to look at, nor anything to
  // shut down.
  template <class T>
  asio::awaitable<std::optional<T>> watched_on_strand(asio::awaitable<T> step) {
    if (!idle_timeout) co_return co_await watched(std::move(step));
    co_return co_await asio::co_spawn(strand_, watched(std::move(step)), asio::use_awaitable);
  }

  // Before the first step, while nothing else can touch the timer; from then on only its
  // own handler sets it again.
  void start_watch() {
    std::lock_guard lk(watch_->mu);
    watch_->socket = &beast::get_lowest_layer(stream_);
    watch_->last = std::chrono::steady_clock::now();
    timer_.expires_after(*idle_timeout / 4);
    timer_.async_wait(Tick{watch_, &timer_, *idle_timeout});
  }

  // What the timer may touch, shared with its handler, which can outlive the exchange.
  struct Watch {
    std::mutex mu;
    tcp::socket* socket = nullptr;  // cleared when the exchange goes; the timer with it
    int fd = -1;                    // once connected, while the exchange lives
    bool running = false;           // a step is under way
    std::chrono::steady_clock::time_point last;  // a step began, or bytes were seen moving
    std::uint64_t moved = 0;                     // the kernel's count when last looked at
    bool fired = false;
  };

  // Runs on the strand every quarter of the time-out, and when a step's time is up;
  // touches the timer only while the exchange lives.
  struct Tick {
    std::shared_ptr<Watch> watch;
    asio::steady_timer* timer;
    std::chrono::steady_clock::duration idle;
    void operator()(boost::system::error_code ec) {
      std::lock_guard lk(watch->mu);
      if (ec || !watch->socket) return;
      const auto now = std::chrono::steady_clock::now();
      if (watch->fd >= 0) {
        // A count the kernel does not give is taken as progress: a slow transfer must
        // never be cut for want of a figure.
        std::optional<std::uint64_t> moved = tcp_bytes_moved(watch->fd);
        if (!moved || *moved != watch->moved) {
          if (moved) watch->moved = *moved;
          watch->last = now;
        }
      }
      if (watch->running && now - watch->last >= idle) {
        watch->fired = true;
        if (watch->fd >= 0) {
          ::shutdown(watch->fd, SHUT_RDWR);
        } else {
          boost::system::error_code ignored;
          watch->socket->close(ignored);
        }
        return;
      }
      auto next = now + idle / 4;
      if (watch->running && watch->last + idle < next) next = watch->last + idle;
      timer->expires_at(next);
      timer->async_wait(Tick{watch, timer, idle});
    }
  };

  asio::awaitable<Status> send(std::string head, std::uint64_t content_length, BodySource* body,
                               bool& write_failed) {
    if (!body || content_length == 0) {
      auto wrote = co_await watched(asio::async_write(stream_, asio::buffer(head), use_tuple));
      if (!wrote) co_return err(std::string(kTimedOut));
      auto [ec, n] = *wrote;
      if (ec) {
        write_failed = true;
        co_return err("sending the request failed: " + ec.message());
      }
      co_return Status{};
    }
    // The head goes out with the first piece of the body. The next piece is read while
    // one is written, so a source that reads on another thread adds no time of its own.
    std::vector<char> pieces[2] = {std::vector<char>(kIoChunk), std::vector<char>(kIoChunk)};
    std::uint64_t left = content_length;
    std::size_t have = piece_size(left);
    Status filled = co_await fill(*body, pieces[0], have, left);
    std::string_view first = head;
    for (int cur = 0;; cur ^= 1) {
      if (!filled) co_return filled;
      left -= have;
      const std::span<const char> piece(pieces[cur].data(), have);
      boost::system::error_code ec;
      if (left == 0) {
        ec = co_await write_out(first, piece);
      } else {
        have = piece_size(left);
        asio::awaitable<boost::system::error_code> write = write_out(first, piece);
        asio::awaitable<Status> read = fill(*body, pieces[cur ^ 1], have, left);
        std::tuple<boost::system::error_code, Status> both = co_await (std::move(write) && std::move(read));
        ec = std::get<0>(both);
        filled = std::move(std::get<1>(both));
      }
      first = {};
      if (ec) {
        write_failed = true;
        co_return err("sending the request failed: " + ec.message());
      }
      if (left == 0) co_return Status{};
    }
  }

  static std::size_t piece_size(std::uint64_t left) {
    return left < kIoChunk ? static_cast<std::size_t>(left) : kIoChunk;
  }

  // Reads exactly `want` bytes of the body into `into`, `left` of them still to come.
  static asio::awaitable<Status> fill(BodySource& body, std::vector<char>& into, std::size_t want,
                                      std::uint64_t left) {
    std::size_t have = 0;
    while (have < want) {
      Result<std::size_t> r = co_await body.read(std::span<char>(into.data() + have, want - have));
      if (!r) co_return err("reading the request body failed: " + r.error());
      if (*r == 0)
        co_return err("the request body ended " + std::to_string(left - have) +
                      " bytes before its declared length");
      have += *r;
    }
    co_return Status{};
  }

  asio::awaitable<boost::system::error_code> write_out(std::string_view head, std::span<const char> piece) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()),
                                           asio::buffer(piece.data(), piece.size())};
    auto wrote = co_await watched(asio::async_write(stream_, bufs, use_tuple));
    if (!wrote) co_return asio::error::timed_out;
    co_return std::get<0>(*wrote);
  }

  asio::awaitable<Status> read_head() {
    for (;;) {
      parser_.emplace();
      parser_->body_limit(boost::none);
      parser_->header_limit(64 * 1024);
      auto read = co_await watched(http::async_read_header(stream_, buf_, *parser_, use_tuple));
      if (!read) co_return err(std::string(kTimedOut));
      boost::system::error_code ec = std::get<0>(*read);
      if (ec) co_return err("reading the response failed: " + describe_read_error(ec));
      unsigned code = parser_->get().result_int();
      // An interim answer (100 Continue and the like) precedes the real one.
      if (code >= 100 && code < 200 && code != 101) continue;
      status = static_cast<std::uint16_t>(code);
      for (const auto& f : parser_->get())
        headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
      co_return Status{};
    }
  }

  beast::flat_buffer buf_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::vector<char> body_buf_;
  std::optional<std::string> pending_error_;
  bool done_ = false;
  bool timed_out_ = false;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
};

}  // namespace velmor::net::detail
