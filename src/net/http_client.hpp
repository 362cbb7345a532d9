#pragma once
// HTTP/1.1 client for one transfer at a time: make a client, send one request, read
// its response, drop it. No time-outs unless asked for, no redirects followed (a 3xx is
// a result like any other), TLS always verified. Error texts never carry the request URL, since
// data-plane URLs hold an access token in their query.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/result.hpp"

namespace velmor::net {

struct TlsSettings {
  // Extra trusted certificate authorities (PEM, one or more), trusted besides the
  // system store. Chain and host-name verification are always on.
  std::optional<std::string> extra_ca_pem;
};

struct HttpSettings {
  TlsSettings tls;
  // When set, a request fails with "timed out" once its connection has gone this long
  // without progress: connecting, a write, or a read that brought no byte. Unset: waits
  // as long as the connection lasts.
  std::optional<std::chrono::steady_clock::duration> idle_timeout;
};

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// Where the bytes of a request body come from. `read` fills at most `buf.size()`
// bytes and returns how many it wrote; 0 means the source has ended.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<Result<std::size_t>> read(std::span<char> buf) = 0;
};

// Reads a file from its current position with plain read(2) calls on the calling
// thread. Takes ownership of `fd`.
std::unique_ptr<BodySource> fd_body_source(int fd);

namespace detail {
class Exchange;
}

// The status, the headers and the body reader of one response. Owns the connection.
class Response {
 public:
  explicit Response(std::unique_ptr<detail::Exchange> x);
  ~Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;

  std::uint16_t status() const;
  const Headers& headers() const;
  // The first header of that name (compared without letter case).
  std::optional<std::string> header(std::string_view name) const;

  // The next piece of the body, in arrival order; an empty view at the end of the
  // body. The bytes stay valid until the next call. After an error the body is over.
  boost::asio::awaitable<Result<std::string_view>> next_chunk();
  // The rest of the body, whole.
  boost::asio::awaitable<Result<std::string>> read_all();
  // The rest of the body decoded by the charset of the response's Content-Type.
  boost::asio::awaitable<Result<std::string>> text();

 private:
  std::unique_ptr<detail::Exchange> x_;
};

class HttpClient {
 public:
  explicit HttpClient(boost::asio::any_io_executor ex, HttpSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends a GET with no headers beyond Host and waits for the response head.
  boost::asio::awaitable<Result<Response>> get(std::string url);

  // Sends a PUT whose body is exactly `content_length` bytes from `body` (not chunked)
  // and waits for the response head. A source that ends early fails the request.
  boost::asio::awaitable<Result<Response>> put(std::string url, Headers headers,
                                               std::uint64_t content_length, BodySource& body);

  // Sends a POST whose body is the whole of `body` and waits for the response head.
  boost::asio::awaitable<Result<Response>> post(std::string url, Headers headers, std::string body);

 private:
  boost::asio::awaitable<Result<Response>> send(std::string method, std::string url,
                                                Headers headers, std::uint64_t content_length,
                                                BodySource* body);
  boost::asio::any_io_executor ex_;
  HttpSettings settings_;
};

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(std::uint16_t code);

// Decodes a body by the charset parameter of a Content-Type value (WHATWG labels):
// UTF-8, UTF-16LE/BE and windows-1252 (the encoding behind latin1, iso-8859-1 and
// us-ascii). An absent or unusable header or an unknown label means UTF-8; a byte
// order mark overrides the label and is dropped; malformed sequences become U+FFFD.
std::string decode_body_text(std::optional<std::string_view> content_type,
                             std::string_view body);

}  // namespace velmor::net
