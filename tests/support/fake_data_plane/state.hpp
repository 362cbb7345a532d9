#pragma once
// The fake's insides, shared by its server and its two connection types.
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "fake_data_plane/fake_data_plane.hpp"

namespace velmor::testing::fake {

struct FakeDataPlane::State {
  explicit State(Options o) : options(std::move(o)), acceptor(io) {}

  // Records the request and asks its route (or the fallback) for the reply.
  Reply dispatch(const RecordedRequest& req);
  UpgradeHandler upgrade_handler() const;
  // The reply of a route_before_body route, recording the request; nullopt otherwise.
  std::optional<Reply> before_body(const RecordedRequest& req);

  Options options;
  boost::asio::io_context io;
  std::optional<boost::asio::ssl::context> ssl_ctx;
  std::string ca_pem;
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::map<std::pair<std::string, std::string>, Reply> early;
  Handler fallback;
  UpgradeHandler upgrade;
  std::vector<RecordedRequest> records;
};

using State = FakeDataPlane::State;

boost::asio::awaitable<void> serve_plain(State* st, boost::asio::ip::tcp::socket sock);
boost::asio::awaitable<void> serve_tls(State* st, boost::asio::ip::tcp::socket sock);

}  // namespace velmor::testing::fake
