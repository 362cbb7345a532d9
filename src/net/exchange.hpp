#pragma once
// The non-template seam between the client and its two stream types (plain TCP and
// TLS), each compiled in a translation unit of its own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace velmor::net::detail {

struct Target {
  bool tls = false;
  std::string host;  // for resolving and certificate checks; an IPv6 address without brackets
  std::string port;
  bool host_is_address = false;
};

// Where one request goes: the connection, the Host header and the request target.
struct RequestTarget {
  Target target;
  std::string host_header;
  std::string request_target;
};

// Splits an absolute URL whose scheme is `plain_scheme` or, with TLS, `tls_scheme`
// ("http"/"https", "ws"/"wss"). The error texts name the fault, never the URL.
Result<RequestTarget> parse_request_target(std::string_view url, std::string_view plain_scheme,
                                           std::string_view tls_scheme);

// One request and its response on one connection of its own.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Connects, writes `head` and then exactly `content_length` bytes from `body` (when
  // given), and reads the response head.
  virtual boost::asio::awaitable<Status> run(std::string head, std::uint64_t content_length,
                                             BodySource* body) = 0;
  virtual boost::asio::awaitable<Result<std::string_view>> next_chunk() = 0;

  std::uint16_t status = 0;
  Headers headers;
  // Set before run(): see HttpSettings::idle_timeout.
  std::optional<std::chrono::steady_clock::duration> idle_timeout;
};

// The error text of a step that saw nothing within the idle time-out.
inline constexpr std::string_view kTimedOut = "timed out";

std::unique_ptr<Exchange> make_plain_exchange(boost::asio::any_io_executor ex, Target target);
Result<std::unique_ptr<Exchange>> make_tls_exchange(boost::asio::any_io_executor ex,
                                                    Target target, const TlsSettings& tls);

// Read size for the response body and write size for the request body.
inline constexpr std::size_t kIoChunk = 256 * 1024;

}  // namespace velmor::net::detail
