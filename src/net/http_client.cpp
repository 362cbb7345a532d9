// Request building and the stream-independent half of the client.
#include "net/http_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>


#include "net/exchange.hpp"
#include "runtime/ascii.hpp"
#include "url/url.hpp"

namespace velmor::net {
namespace {

// Percent-encodes the bytes a URL may not hold literally (spaces, controls,
// non-ASCII, and the few delimiters RFC 3986 leaves out), as browsers do, after
// trimming surrounding spaces and controls.
std::string normalise_url(std::string_view in) {
  // Every byte up to 0x20 counts as trimmable, so surrounding spaces, tabs and a pasted trailing
  // newline go; inner ones are kept and escaped below.
  auto trim = [](unsigned char c) { return c <= 0x20; };
  while (!in.empty() && trim(static_cast<unsigned char>(in.front()))) in.remove_prefix(1);
  while (!in.empty() && trim(static_cast<unsigned char>(in.back()))) in.remove_suffix(1);
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    // Each such byte becomes '%' and two upper-case hex digits, high nibble first: a space (0x20)
    // gives "%20", a byte 0xC3 gives "%C3". '%' itself passes unchanged, so escapes already
    // present are not doubled.
    if (c <= 0x20 || c >= 0x7f || std::strchr("\"<>\\^`{|}", ch)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

namespace detail {

Result<RequestTarget> parse_request_target(std::string_view url, std::string_view plain_scheme,
                                           std::string_view tls_scheme) {
  // Parsed as a browser parses it, so the service's URLs mean here what they mean to the web
  // client. The parser's texts name the fault, never the input.
  auto parsed = url::parse(url);
  if (!parsed) return err("invalid URL: " + parsed.error());
  const url::Url& u = *parsed;
  RequestTarget p;
  std::uint16_t default_port;
  // The scheme picks the default port and TLS: with the names prepare passes, "https" gives 443
  // with TLS and "http" gives 80 without.
  if (u.scheme() == plain_scheme) {
    default_port = 80;
  } else if (u.scheme() == tls_scheme) {
    default_port = 443;
    p.target.tls = true;
  } else {
    return err("unsupported URL scheme (only " + std::string(plain_scheme) + " and " +
               std::string(tls_scheme) + ")");
  }
  if (!u.host() || u.host()->empty()) return err("the URL has no host");
  const std::string& host = *u.host();
  // The parser serialises an IPv6 host with its brackets; they are stripped for connecting and the
  // TLS checks, e.g. "[::1]" becomes "::1".
  const bool ipv6 = host.front() == '[';
  // A serialised host of digits and dots only is an IPv4 address: the parser reads any
  // host that ends in a number as one.
  const bool ipv4 = host.find_first_not_of("0123456789.") == std::string::npos;
  p.target.host = ipv6 ? host.substr(1, host.size() - 2) : host;
  p.target.host_is_address = ipv4 || ipv6;
  const std::uint16_t port = u.port().value_or(default_port);
  // A port of 0 can only come from the URL itself, since neither default is 0, and is refused.
  if (port == 0) return err("invalid URL: bad port");
  p.target.port = std::to_string(port);
  p.host_header = host;  // an IPv6 address keeps its brackets
  if (port != default_port) p.host_header += ":" + std::to_string(port);
  // An empty path is sent as "/"; the query follows after "?", and no other part of the URL is
  // sent.
  p.request_target = u.path().empty() ? "/" : u.path();
  if (u.query()) p.request_target += "?" + *u.query();
  return p;
}

}  // namespace detail

namespace {

using Prepared = detail::RequestTarget;

Result<Prepared> prepare(std::string_view url_text) {
  // Escaping happens before parsing, so the parser only ever sees printable ASCII.
  return detail::parse_request_target(normalise_url(url_text), "http", "https");
}

// CR, LF or NUL in a name or value could end a header line early and add lines of its own to the
// head, so any of them rejects the request.
bool header_text_ok(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

class FdSource final : public BodySource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  // The source owns the descriptor and closes it on destruction; a negative fd is never closed.
  ~FdSource() override {
    if (fd_ >= 0) ::close(fd_);
  }
  boost::asio::awaitable<Result<std::size_t>> read(std::span<char> buf) override {
    for (;;) {
      // A call interrupted by a signal is retried; a return of 0 at end of file tells the caller
      // the source has ended.
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) co_return static_cast<std::size_t>(n);
      if (errno != EINTR) co_return err(std::strerror(errno));
    }
  }

 private:
  int fd_;
};

class StringSource final : public BodySource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  boost::asio::awaitable<Result<std::size_t>> read(std::span<char> buf) override {
    // at_ never passes s_.size(), so the difference cannot wrap; once everything is copied, n is
    // 0, which signals the end.
    std::size_t n = std::min(buf.size(), s_.size() - at_);
    std::memcpy(buf.data(), s_.data() + at_, n);
    at_ += n;
    co_return n;
  }

 private:
  std::string s_;
  std::size_t at_ = 0;
};

}  // namespace

std::unique_ptr<BodySource> fd_body_source(int fd) { return std::make_unique<FdSource>(fd); }

// The special members are defined here, where Exchange is complete, because unique_ptr must be
// able to destroy it.
Response::Response(std::unique_ptr<detail::Exchange> x) : x_(std::move(x)) {}
Response::~Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

std::uint16_t Response::status() const { return x_->status; }
const Headers& Response::headers() const { return x_->headers; }

// A linear scan in arrival order, so the first of repeated headers wins.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& h : x_->headers)
    if (ascii_iequals(h.name, name)) return h.value;
  return std::nullopt;
}

boost::asio::awaitable<Result<std::string_view>> Response::next_chunk() {
  co_return co_await x_->next_chunk();
}

boost::asio::awaitable<Result<std::string>> Response::read_all() {
  std::string all;
  for (;;) {
    // An empty chunk ends the body; on an error the bytes gathered so far are dropped.
    Result<std::string_view> c = co_await x_->next_chunk();
    if (!c) co_return std::move(c).take_error();
    if (c->empty()) co_return all;
    all.append(c->data(), c->size());
  }
}

boost::asio::awaitable<Result<std::string>> Response::text() {
  Result<std::string> bytes = co_await read_all();
  if (!bytes) co_return bytes;
  std::optional<std::string> ct = header("Content-Type");
  std::optional<std::string_view> ctv;
  // ctv views ct, which lives until the decoding below returns; a missing header leaves ctv empty
  // and decoding falls back to UTF-8.
  if (ct) ctv = *ct;
  co_return decode_body_text(ctv, *bytes);
}

HttpClient::HttpClient(boost::asio::any_io_executor ex, HttpSettings settings)
    : ex_(std::move(ex)), settings_(std::move(settings)) {}
HttpClient::~HttpClient() = default;

boost::asio::awaitable<Result<Response>> HttpClient::get(std::string url) {
  // A null body means no Content-Length line at all.
  co_return co_await send("GET", std::move(url), Headers{}, 0, nullptr);
}

boost::asio::awaitable<Result<Response>> HttpClient::put(std::string url, Headers headers,
                                                         std::uint64_t content_length,
                                                         BodySource& body) {
  co_return co_await send("PUT", std::move(url), std::move(headers), content_length, &body);
}

boost::asio::awaitable<Result<Response>> HttpClient::post(std::string url, Headers headers,
                                                          std::string body) {
  // The length is taken before body is moved into the source, whose read then hands out the bytes.
  std::uint64_t length = body.size();
  // The source lives in this frame, which stays alive until send has finished.
  StringSource source(std::move(body));
  co_return co_await send("POST", std::move(url), std::move(headers), length, &source);
}

boost::asio::awaitable<Result<Response>> HttpClient::send(std::string method, std::string url,
                                                          Headers headers,
                                                          std::uint64_t content_length,
                                                          BodySource* body) {
  Result<Prepared> p = prepare(url);
  if (!p) co_return std::move(p).take_error();
  std::string head;
  head.append(method).append(" ").append(p->request_target).append(" HTTP/1.1\r\nHost: ");
  head.append(p->host_header).append("\r\n");
  for (const Header& h : headers) {
    // Names must be non-empty and free of ':' so that the split between name and value stays where
    // it is written.
    if (h.name.empty() || !header_text_ok(h.name) || !header_text_ok(h.value) ||
        h.name.find(':') != std::string::npos)
      co_return err("invalid request header");
    // Framing is the client's own business.
    if (ascii_iequals(h.name, "Host") || ascii_iequals(h.name, "Content-Length") ||
        ascii_iequals(h.name, "Transfer-Encoding"))
      co_return err("request header " + h.name + " is set by the client");
    head.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  // Content-Length is written whenever a body source is given, even for zero bytes: a POST with an
  // empty string sends "Content-Length: 0".
  if (body) head.append("Content-Length: ").append(std::to_string(content_length)).append("\r\n");
  head += "\r\n";

  std::unique_ptr<detail::Exchange> x;
  if (p->target.tls) {
    auto made = detail::make_tls_exchange(ex_, std::move(p->target), settings_.tls);
    if (!made) co_return std::move(made).take_error();
    x = std::move(*made);
  } else {
    x = detail::make_plain_exchange(ex_, std::move(p->target));
  }
  x->idle_timeout = settings_.idle_timeout;
  // run sends the head and body and waits for the response head; only on success does the Response
  // take over the exchange, otherwise it is dropped here.
  Status s = co_await x->run(std::move(head), content_length, body);
  if (!s) co_return std::move(s).take_error();
  co_return Response(std::move(x));
}

}  // namespace velmor::net
