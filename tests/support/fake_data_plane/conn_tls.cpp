#include "fake_data_plane/conn_impl.hpp"

#include <openssl/ssl.h>

namespace velmor::testing::fake {
namespace detail {

asio::awaitable<void> graceful_close(UpgradeConnection::Tls& s) {
  co_await s.async_shutdown(use_tuple);
  boost::system::error_code ignored;
  s.lowest_layer().close(ignored);
}

}  // namespace detail

boost::asio::awaitable<void> serve_tls(State* st, boost::asio::ip::tcp::socket sock) {
  boost::system::error_code ec;
  sock.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  UpgradeConnection::Tls stream(std::move(sock), *st->ssl_ctx);
  auto [hec] = co_await stream.async_handshake(boost::asio::ssl::stream_base::server, detail::use_tuple);
  if (hec) co_return;  // e.g. the client refused our certificate
  const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  // A named value: g++ 12 mishandles a temporary built inside a co_await operand.
  std::string sni = name ? std::string(name) : std::string();
  co_await detail::serve(st, std::move(stream), true, std::move(sni));
}

}  // namespace velmor::testing::fake
