// URL handling and the stream-independent half of the WebSocket client.
#include "net/ws_client.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "net/ws_stream.hpp"

namespace velmor::net {
namespace {

struct WsTarget {
  detail::Target target;
  std::string host_header;
  std::string request_target;
};

// Surrounding spaces and controls are dropped; what remains must be a valid URL.
Result<WsTarget> prepare(std::string_view in) {
  auto trim = [](unsigned char c) { return c <= 0x20; };
  while (!in.empty() && trim(static_cast<unsigned char>(in.front()))) in.remove_prefix(1);
  while (!in.empty() && trim(static_cast<unsigned char>(in.back()))) in.remove_suffix(1);
  auto parsed = boost::urls::parse_uri(in);
  // The parser's texts name the fault, never the input.
  if (!parsed) return err("invalid URL: " + parsed.error().message());
  boost::urls::url_view u = *parsed;
  WsTarget p;
  std::uint16_t default_port;
  if (u.scheme_id() == boost::urls::scheme::ws) {
    default_port = 80;
  } else if (u.scheme_id() == boost::urls::scheme::wss) {
    default_port = 443;
    p.target.tls = true;
  } else {
    return err("unsupported URL scheme (only ws and wss)");
  }
  if (!u.has_authority() || u.encoded_host().empty()) return err("the URL has no host");
  p.target.host = u.host_address();
  p.target.host_is_address = u.host_type() == boost::urls::host_type::ipv4 ||
                             u.host_type() == boost::urls::host_type::ipv6;
  std::uint16_t port = default_port;
  if (u.has_port() && !u.port().empty()) {
    if (u.port_number() == 0) return err("invalid URL: bad port");
    port = u.port_number();
  }
  p.target.port = std::to_string(port);
  p.host_header = std::string(u.encoded_host());  // an IPv6 address keeps its brackets
  if (port != default_port) p.host_header += ":" + std::to_string(port);
  std::string_view tgt = u.encoded_target();
  if (tgt.empty() || tgt.front() != '/') p.request_target = "/";
  p.request_target.append(tgt.data(), tgt.size());
  return p;
}

}  // namespace

WsConnection::WsConnection(std::shared_ptr<detail::WsStream> stream,
                           rt::QueueReceiver<WsIncoming> rx)
    : stream_(std::move(stream)), rx_(std::move(rx)) {}

WsConnection::~WsConnection() {
  rx_.close();
  stream_->close();
}

boost::asio::awaitable<Status> WsConnection::send_text(std::string text) {
  co_return co_await send(detail::kWsText, std::move(text));
}
boost::asio::awaitable<Status> WsConnection::send_ping(std::string payload) {
  co_return co_await send(detail::kWsPing, std::move(payload));
}
boost::asio::awaitable<Status> WsConnection::send_pong(std::string payload) {
  co_return co_await send(detail::kWsPong, std::move(payload));
}

boost::asio::awaitable<Status> WsConnection::send(int kind, std::string payload) {
  rt::AsyncMutex::Guard g = co_await write_mu_.lock();
  std::optional<std::string> e = co_await stream_->write(kind, std::move(payload));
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
  s->start_reader(std::move(tx));
  co_return std::make_unique<WsConnection>(std::move(s), std::move(rx));
}

}  // namespace velmor::net
