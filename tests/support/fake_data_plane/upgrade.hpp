#pragma once
// The hand-over of a connection that asked for a protocol upgrade.
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "fake_data_plane/fake_data_plane.hpp"

namespace velmor::testing::fake {

struct UpgradeConnection {
  using Plain = boost::asio::ip::tcp::socket;
  using Tls = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  boost::beast::http::request<boost::beast::http::empty_body> request;
  boost::beast::flat_buffer buffer;  // bytes read beyond the request head
  std::variant<Plain, Tls> stream;    // the server's TLS context outlives it
  boost::asio::any_io_executor executor;  // the server's thread
};

}  // namespace velmor::testing::fake
