// The exchange over plain TCP, and the TCP connect that TLS builds on.
#include "net/exchange_impl.hpp"

#include <boost/asio/ssl/error.hpp>

namespace velmor::net::detail {

// A message cut short, whether mid-parse or by a TLS peer closing without close_notify, gets one
// text; a connection that ended before any response gets another; every other code keeps the
// library's own message.
std::string describe_read_error(const boost::system::error_code& ec) {
  if (ec == http::error::partial_message || ec == asio::ssl::error::stream_truncated)
    return "the connection closed before the end of the message";
  if (ec == http::error::end_of_stream || ec == asio::error::eof)
    return "the connection closed before a response arrived";
  return ec.message();
}

asio::awaitable<Status> connect_tcp(tcp::socket& sock, const Target& t) {
  tcp::resolver resolver(sock.get_executor());
  auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, use_tuple);
  if (rec) co_return err("resolving the host failed: " + rec.message());
  // async_connect tries the resolved endpoints in order until one accepts; use_tuple hands back
  // error codes instead of throwing.
  auto [cec, ep] = co_await asio::async_connect(sock, endpoints, use_tuple);
  if (cec) co_return err("connecting failed: " + cec.message());
  boost::system::error_code ignored;
  // Disabling Nagle's algorithm is best effort: a failure is ignored and the connection is used
  // anyway.
  sock.set_option(tcp::no_delay(true), ignored);
  co_return Status{};
}

namespace {

class PlainExchange final : public ExchangeBase<PlainExchange, tcp::socket> {
 public:
  PlainExchange(asio::any_io_executor ex, Target t) : ExchangeBase(ex), target_(std::move(t)) {}
  asio::awaitable<Status> open() { co_return co_await connect_tcp(stream_, target_); }

 private:
  Target target_;
};

}  // namespace

std::unique_ptr<Exchange> make_plain_exchange(asio::any_io_executor ex, Target target) {
  return std::make_unique<PlainExchange>(ex, std::move(target));
}

}  // namespace velmor::net::detail
