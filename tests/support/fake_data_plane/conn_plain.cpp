/*
 * Plain TCP side of the connection loop: the graceful close half-closes and then drains, and the
 * entry point turns off Nagle's delay and runs the shared loop with no SNI.
 */
#include "fake_data_plane/conn_impl.hpp"

namespace velmor::testing::fake {
namespace detail {

asio::awaitable<void> graceful_close(UpgradeConnection::Plain& s) {
  boost::system::error_code ec;
  // Sending FIN first lets the client see the end of a close-delimited body while its own bytes
  // are still read.
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // Wait for the client to close its side.
  char sink[4096];
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(sink), use_tuple);
    if (rec) break;
  }
  s.close(ec);
}

}  // namespace detail

boost::asio::awaitable<void> serve_plain(State* st, boost::asio::ip::tcp::socket sock) {
  boost::system::error_code ec;
  sock.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  std::string no_sni;
  co_await detail::serve(st, std::move(sock), false, std::move(no_sni));
}

}  // namespace velmor::testing::fake
