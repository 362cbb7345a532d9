// The WebSocket connection over plain TCP, and the TCP connect that TLS builds on.
#include "net/ws_impl.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>

namespace velmor::net::detail {

asio::awaitable<std::optional<std::string>> ws_connect_tcp(tcp::socket& sock, const Target& t) {
  tcp::resolver resolver(sock.get_executor());
  auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, ws_use_tuple);
  if (rec) co_return "resolving the host failed: " + rec.message();
  auto [cec, ep] = co_await asio::async_connect(sock, endpoints, ws_use_tuple);
  if (cec) co_return "connecting failed: " + cec.message();
  co_return std::nullopt;
}

std::string ws_describe(const boost::system::error_code& ec) {
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof)
    return "the connection closed";
  return ec.message();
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
    co_return co_await ws_connect_tcp(ws_.next_layer().next_layer(), target_);
  }

 private:
  Target target_;
};

}  // namespace

std::shared_ptr<WsStream> make_plain_ws(asio::any_io_executor ex, Target target) {
  return std::make_shared<PlainWs>(asio::make_strand(ex), std::move(target));
}

}  // namespace velmor::net::detail
