// The WebSocket connection over plain TCP, and the TCP connect that TLS builds on.
#include "net/ws_impl.hpp"

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>

namespace velmor::net::detail {

// Resolves the host, then lets async_connect try each resolved endpoint in turn; errors come back
// as the first element of the tuple rather than as exceptions, and are turned into text, with none
// meaning connected.
asio::awaitable<std::optional<std::string>> ws_connect_tcp(tcp::socket& sock, const Target& t) {
  tcp::resolver resolver(sock.get_executor());
  auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, ws_use_tuple);
  if (rec) co_return "resolving the host failed: " + rec.message();
  auto [cec, ep] = co_await asio::async_connect(sock, endpoints, ws_use_tuple);
  if (cec) co_return "connecting failed: " + cec.message();
  co_return std::nullopt;
}

// EOF on plain TCP and stream_truncated on TLS both mean the peer went away, so both get the same
// wording.
std::string ws_describe(const boost::system::error_code& ec) {
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof)
    return "the connection closed";
  return ec.message();
}

// Counts whole WebSocket messages in a byte stream split at arbitrary points; header bytes collect
// in head_ across calls, while payload bytes are only skipped, never copied. Example: 0x81 0x85
// gives len7 5 with the mask bit set, so need is 2+0+4 = 6 header bytes, then 5 payload bytes are
// skipped and frame_done runs.
void FrameTally::feed(const unsigned char* p, std::size_t n) {
  while (n > 0) {
    if (in_payload_) {
      // The minimum is at most n, so the cast back to size_t cannot truncate.
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n));
      p += take;
      n -= take;
      payload_left_ -= take;
      if (payload_left_ == 0) frame_done();
      continue;
    }
    head_[head_len_++] = *p++;
    --n;
    // The second byte holds the length code and mask bit, which fix how long the header is.
    if (head_len_ < 2) continue;
    const unsigned len7 = head_[1] & 0x7f;
    const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t need = 2 + ext + ((head_[1] & 0x80) ? 4 : 0);
    if (head_len_ < need) continue;
    std::uint64_t len = len7;
    if (ext) {
      len = 0;
      // Extended lengths are big-endian: 126 gives a 16-bit length, 127 gives a 64-bit length.
      for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | head_[2 + i];
    }
    payload_left_ = len;
    in_payload_ = true;
    // With no payload bytes to skip, the frame would never end through the payload branch, so it
    // ends here.
    if (len == 0) frame_done();
  }
}

void FrameTally::frame_done() {
  const unsigned opcode = head_[0] & 0x0f;
  // Only a frame with FIN set and a non-control opcode (0 to 7) ends a message, so a fragmented
  // message counts once, on its last fragment, and ping, pong and close frames are never counted.
  if ((head_[0] & 0x80) && opcode < 8) ++messages_;
  in_payload_ = false;
  head_len_ = 0;
}

bool ws_plain_end(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

namespace {

class PlainWs final : public WsStreamBase<PlainWs, tcp::socket> {
 public:
  PlainWs(asio::strand<asio::any_io_executor> strand, Target t)
      : WsStreamBase(strand, strand), target_(std::move(t)) {}
  asio::awaitable<std::optional<std::string>> open_transport() {
    // The TCP socket sits two layers below the WebSocket stream.
    co_return co_await ws_connect_tcp(ws_.next_layer().next_layer(), target_);
  }

 private:
  Target target_;
};

}  // namespace

std::shared_ptr<WsStream> make_plain_ws(asio::any_io_executor ex, Target target) {
  // Each stream gets its own strand, so its handlers never run concurrently with each other.
  return std::make_shared<PlainWs>(asio::make_strand(ex), std::move(target));
}

}  // namespace velmor::net::detail
