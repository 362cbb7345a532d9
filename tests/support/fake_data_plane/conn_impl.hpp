/*
 * Runs one connection from its first request to its close, as a coroutine templated on the plain
 * TCP socket or the TLS stream. Each turn reads a request head, then does one of three things:
 * hands an Upgrade request to the upgrade handler, answers an early route without reading the
 * body, or reads the body in kChunk pieces into a RecordedRequest. A full request goes to
 * `State::dispatch`, and the returned Reply is written with its framing, cut, stall and pace
 * settings. Keep-alive replies loop for the next request, and the others end with a graceful
 * close.
 */
#pragma once
// One connection's request loop, for either stream type.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "runtime/ascii.hpp"
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "fake_data_plane/state.hpp"
#include "fake_data_plane/upgrade.hpp"

namespace velmor::testing::fake::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
// With as_tuple a co_await yields (error_code, ...) instead of throwing, so each failure ends the
// coroutine by an explicit co_return.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Bounds both the body read buffer and each body write: 262144 bytes.
constexpr std::size_t kChunk = 256 * 1024;


// Fills `out` with the next piece of a reply body: at most `max` bytes from `offset`.
// Returns the bytes (maybe pointing into the shared body, not `out`), or nullopt on a
// read error.
class BodyReader {
 public:
  explicit BodyReader(const Reply& r);
  ~BodyReader();
  std::uint64_t size() const { return size_; }
  std::optional<std::string_view> next(std::vector<char>& out, std::uint64_t offset,
                                       std::size_t max);

 private:
  const Reply& r_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

std::string reply_head(const Reply& r, std::uint64_t size, bool keep_alive);

// Ends the connection after a body that the close delimits, so that the client reads
// every byte before the socket goes.
asio::awaitable<void> graceful_close(UpgradeConnection::Plain& s);
asio::awaitable<void> graceful_close(UpgradeConnection::Tls& s);

// Reads and drops whatever the client sends until it closes the connection.
template <class Stream>
asio::awaitable<void> hold_open(Stream& stream) {
  std::array<char, 4096> sink;
  for (;;) {
    // Any error, end of stream included, ends the hold.
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) co_return;
  }
}

template <class Stream>
asio::awaitable<void> serve(State* st, Stream stream, bool tls, std::string sni) {
  // Both buffers live across requests: bytes read past one request's end stay in `buf` for the
  // next request, and `chunk` serves both body reads and body writes.
  beast::flat_buffer buf;
  buf.reserve(kChunk);
  std::vector<char> chunk(kChunk);
  for (;;) {
    http::request_parser<http::buffer_body> p;
    // No body limit, so uploads of any size are read and counted; request heads over 64 KiB fail
    // the read and end the connection.
    p.body_limit(boost::none);
    p.header_limit(64 * 1024);
    auto [ec, n] = co_await http::async_read_header(stream, buf, p, use_tuple);
    if (ec) co_return;

    RecordedRequest rec;
    rec.method = std::string(p.get().method_string());
    rec.target = std::string(p.get().target());
    for (const auto& f : p.get())
      rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.tls = tls;
    rec.sni = sni;

    // The read buffer and the stream are moved into the UpgradeConnection, so the coroutine must
    // return without touching either again.
    if (rec.header("Upgrade")) {
      if (UpgradeHandler h = st->upgrade_handler()) {
        auto up = std::unique_ptr<UpgradeConnection>(new UpgradeConnection{
            http::request<http::empty_body>(p.get().base()), std::move(buf),
            std::variant<UpgradeConnection::Plain, UpgradeConnection::Tls>(
                std::in_place_type<Stream>, std::move(stream)),
            st->io.get_executor()});
        h(std::move(up));
        co_return;
      }
    }

    // The early reply goes out in one write whose head says the connection closes. At most kChunk
    // body bytes are sent, the request body is never read, and the socket is closed with no TLS
    // close_notify.
    if (std::optional<Reply> early = st->before_body(rec)) {
      BodyReader reader(*early);
      std::string head = reply_head(*early, reader.size(), false);
      std::uint64_t n = std::min<std::uint64_t>(reader.size(), kChunk);
      std::optional<std::string_view> piece = reader.next(chunk, 0, static_cast<std::size_t>(n));
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head),
                                             asio::buffer(piece ? piece->data() : "", piece ? piece->size() : 0)};
      co_await asio::async_write(stream, bufs, use_tuple);
      boost::system::error_code ignored;
      stream.lowest_layer().close(ignored);
      co_return;
    }

    // The interim 100 Continue goes out only when the client asked for it, and before any body
    // byte is read.
    if (auto e = rec.header("Expect"); e && ascii_iequals(*e, "100-continue")) {
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(cont), use_tuple);
      if (wec) co_return;
      rec.expect_continue = true;
    }

    // With a buffer_body each read fills `chunk` and leaves `body.size` as the space still unused,
    // so `got` is the count read this turn. need_buffer only means `chunk` is full.
    while (!p.is_done()) {
      auto& body = p.get().body();
      body.data = chunk.data();
      body.size = chunk.size();
      body.more = true;
      auto [rec_ec, rn] = co_await http::async_read(stream, buf, p, use_tuple);
      std::size_t got = chunk.size() - body.size;
      if (got > 0) {
        // Only the first keep_body_bytes are stored, while body_size counts every byte. With a
        // limit of 10, 8 bytes stored and 5 more read, 2 are kept and body_size grows by 5.
        std::size_t keep = st->options.keep_body_bytes > rec.body.size()
                               ? std::min(got, st->options.keep_body_bytes - rec.body.size())
                               : 0;
        rec.body.append(chunk.data(), keep);
        rec.body_size += got;
      }
      // A body that breaks off is still dispatched, marked incomplete, so handlers see it; its
      // reply is discarded.
      if (rec_ec && rec_ec != http::error::need_buffer) {
        rec.body_complete = false;
        st->dispatch(rec);
        co_return;
      }
    }

    Reply reply = st->dispatch(rec);
    if (reply.stall_before_head) {
      co_await hold_open(stream);
      co_return;
    }
    // The connection stays open only if the client allows it and the reply is neither cut nor
    // delimited by the close.
    bool keep_alive = p.keep_alive() && !reply.cut_after &&
                      reply.framing != Reply::Framing::CloseDelimited;
    BodyReader reader(reply);
    std::string head = reply_head(reply, reader.size(), keep_alive);
    auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(head), use_tuple);
    if (hec) co_return;

    // The bytes sent are the smallest of the body size, cut_after and stall_after: a size of 1000
    // with a cut at 400 sends 400.
    std::uint64_t limit = reader.size();
    if (reply.cut_after && *reply.cut_after < limit) limit = *reply.cut_after;
    if (reply.stall_after && *reply.stall_after < limit) limit = *reply.stall_after;
    bool chunked = reply.framing == Reply::Framing::Chunked;
    std::uint64_t off = 0;
    while (off < limit) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - off));
      // Pacing pauses before every piece, the first one included, and shrinks each piece to
      // pace_piece.
      if (reply.pace_piece) {
        want = std::min(want, *reply.pace_piece);
        asio::steady_timer gap(stream.get_executor(), reply.pace_gap);
        auto [gec] = co_await gap.async_wait(use_tuple);
        if (gec) co_return;
      }
      std::optional<std::string_view> piece = reader.next(chunk, off, want);
      // A read error, or a body source that yields nothing before `limit`, ends the connection
      // abruptly.
      if (!piece || piece->empty()) {
        stream.lowest_layer().close();
        co_return;
      }
      boost::system::error_code wec;
      // Each piece becomes one chunk: a hex size line, the data and a CRLF, so 4096 bytes start
      // with "1000\r\n".
      if (chunked) {
        char size_line[32];
        int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece->size());
        std::array<asio::const_buffer, 3> bufs{asio::buffer(size_line, std::size_t(len)),
                                               asio::buffer(piece->data(), piece->size()),
                                               asio::buffer("\r\n", 2)};
        std::tie(wec, std::ignore) = co_await asio::async_write(stream, bufs, use_tuple);
      } else {
        std::tie(wec, std::ignore) =
            co_await asio::async_write(stream, asio::buffer(piece->data(), piece->size()), use_tuple);
      }
      if (wec) co_return;
      off += piece->size();
    }
    if (reply.stall_after) {
      co_await hold_open(stream);
      co_return;
    }
    // Only a cut that falls short of the declared size closes abruptly; a cut at or past it goes
    // on to a normal ending.
    if (reply.cut_after && *reply.cut_after < reader.size()) {
      // Abrupt: no final chunk, no TLS close_notify.
      boost::system::error_code ignored;
      stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      stream.lowest_layer().close(ignored);
      co_return;
    }
    // The terminating zero-size chunk is sent only once the whole body has gone out.
    if (chunked) {
      auto [cec, cn] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), use_tuple);
      if (cec) co_return;
    }
    // Otherwise the loop reads the next request from the same `buf`.
    if (!keep_alive) {
      co_await graceful_close(stream);
      co_return;
    }
  }
}

}  // namespace velmor::testing::fake::detail
