#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include "fake_data_plane/state.hpp"
#include "fake_data_plane/conn_impl.hpp"

namespace velmor::testing::fake {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace detail {

// Sources are checked as inline body, then file, then pattern. If open fails, next() returns
// nullopt for file reads; if only fstat fails, size_ keeps its initial value.
BodyReader::BodyReader(const Reply& r) : r_(r) {
  if (r.body) {
    size_ = r.body->size();
  } else if (r.file) {
    fd_ = ::open(r.file->c_str(), O_RDONLY | O_CLOEXEC);
    struct stat sb {};
    if (fd_ >= 0 && ::fstat(fd_, &sb) == 0) size_ = static_cast<std::uint64_t>(sb.st_size);
  } else if (r.pattern_size) {
    size_ = *r.pattern_size;
  }
}

BodyReader::~BodyReader() {
  if (fd_ >= 0) ::close(fd_);
}

// An inline body is sliced without copying, e.g. body "hello", offset 3, max 10 gives "lo".
// Pattern and file bytes go into out, which must already hold max bytes. A file read at its end
// gives an empty view, and a read error gives nullopt.
std::optional<std::string_view> BodyReader::next(std::vector<char>& out, std::uint64_t offset,
                                                 std::size_t max) {
  if (r_.body) return std::string_view(*r_.body).substr(offset, max);
  if (r_.pattern_size) {
    for (std::size_t i = 0; i < max; ++i) out[i] = pattern_byte(offset + i);
    return std::string_view(out.data(), max);
  }
  if (fd_ < 0) return std::nullopt;
  ssize_t n = ::pread(fd_, out.data(), max, static_cast<off_t>(offset));
  if (n < 0) return std::nullopt;
  return std::string_view(out.data(), static_cast<std::size_t>(n));
}

// For status 200, size 5, keep_alive false and ContentLength framing, the head ends
// "Content-Length: 5\r\nConnection: close\r\n\r\n". The reason phrase comes from Beast's status
// table.
std::string reply_head(const Reply& r, std::uint64_t size, bool keep_alive) {
  std::string reason(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(r.status)));
  std::string h = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
  for (const auto& [k, v] : r.headers) h += k + ": " + v + "\r\n";
  switch (r.framing) {
    case Reply::Framing::ContentLength:
      // These statuses never carry a body, nor a length for one.
      if (!(r.status < 200 || r.status == 204 || r.status == 304))
        h += "Content-Length: " + std::to_string(size) + "\r\n";
      break;
    case Reply::Framing::Chunked: h += "Transfer-Encoding: chunked\r\n"; break;
    case Reply::Framing::CloseDelimited: break;
  }
  if (!keep_alive) h += "Connection: close\r\n";
  return h + "\r\n";
}

}  // namespace detail

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return v;
  return std::nullopt;
}

// With no '?', find returns npos and substr keeps the whole target, so "/a?b=1" gives "/a" and
// "/a" stays "/a".
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::string pattern_bytes(std::uint64_t offset, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = pattern_byte(offset + i);
  return s;
}

Reply Reply::text(std::uint16_t status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

Reply Reply::json(std::uint16_t status, std::string body) {
  return text(status, std::move(body), "application/json");
}

// Unlike text, this builder, from_file and pattern leave status at the Reply's default.
Reply Reply::bytes(std::shared_ptr<const std::string> body, std::string content_type) {
  Reply r;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Reply Reply::from_file(std::filesystem::path path, std::string content_type) {
  Reply r;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.file = std::move(path);
  return r;
}

Reply Reply::pattern(std::uint64_t size) {
  Reply r;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.pattern_size = size;
  return r;
}

Reply Reply::redirect(std::uint16_t status, std::string location) {
  Reply r = text(status, "moved");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::empty(std::uint16_t status) {
  Reply r;
  r.status = status;
  return r;
}

Reply& Reply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// This and the builders below only store a setting and return *this, so calls chain, e.g.
// Reply::pattern(1000).cut(100).
Reply& Reply::cut(std::uint64_t after_bytes) {
  cut_after = after_bytes;
  return *this;
}

Reply& Reply::stall(std::uint64_t after_bytes) {
  stall_after = after_bytes;
  return *this;
}

Reply& Reply::stall_head() {
  stall_before_head = true;
  return *this;
}

Reply& Reply::pace(std::size_t piece, std::chrono::milliseconds gap) {
  pace_piece = piece;
  pace_gap = gap;
  return *this;
}

Reply& Reply::chunked() {
  framing = Framing::Chunked;
  return *this;
}

Reply& Reply::close_delimited() {
  framing = Framing::CloseDelimited;
  return *this;
}

// The handler is chosen under mu but runs after the lock is released, so it may call locked
// members such as route without deadlocking. Lookup uses the exact method and the path without the
// query. A request with an incomplete body is still recorded but gets a default Reply.
Reply State::dispatch(const RecordedRequest& req) {
  Handler h;
  {
    std::lock_guard lk(mu);
    records.push_back(req);
    auto it = routes.find({req.method, req.path()});
    h = it != routes.end() ? it->second : fallback;
  }
  if (!req.body_complete) return Reply{};
  try {
    // No route and no fallback gives 404; a handler that throws a std::exception gives 500 with
    // its message.
    if (h) return h(req);
    return Reply::text(404, "no route");
  } catch (const std::exception& e) {
    return Reply::text(500, std::string("handler failed: ") + e.what());
  }
}

// Only a matching early route records the request, and the record is marked body_complete false.
std::optional<Reply> State::before_body(const RecordedRequest& req) {
  std::lock_guard lk(mu);
  auto it = early.find({req.method, req.path()});
  if (it == early.end()) return std::nullopt;
  records.push_back(req);
  records.back().body_complete = false;
  return it->second;
}

UpgradeHandler State::upgrade_handler() const {
  std::lock_guard lk(mu);
  return upgrade;
}

namespace {

// Other accept errors are skipped. operation_aborted, or a closed acceptor as after the destructor
// closes it, ends the loop.
asio::awaitable<void> accept_loop(State* st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(detail::use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !st->acceptor.is_open()) co_return;
      continue;
    }
    if (st->ssl_ctx)
      asio::co_spawn(st->io, serve_tls(st, std::move(sock)), asio::detached);
    else
      asio::co_spawn(st->io, serve_plain(st, std::move(sock)), asio::detached);
  }
}

}  // namespace

FakeDataPlane::FakeDataPlane() : FakeDataPlane(Options{}) {}

// Port 0 lets the OS pick a free port, which is read back before the thread starts, so port() and
// base_url() work once construction returns. The thread captures st by reference; State sits
// behind state_ at a fixed address.
FakeDataPlane::FakeDataPlane(Options options) : state_(std::make_unique<State>(std::move(options))) {
  State& st = *state_;
  if (st.options.tls) {
    TestPki pki = make_test_pki(st.options.cert_hosts);
    st.ca_pem = pki.ca_cert_pem;
    st.ssl_ctx.emplace(asio::ssl::context::tls_server);
    st.ssl_ctx->use_certificate_chain(asio::buffer(pki.server_cert_pem));
    st.ssl_ctx->use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  st.acceptor.open(ep.protocol());
  st.acceptor.set_option(tcp::acceptor::reuse_address(true));
  st.acceptor.bind(ep);
  st.acceptor.listen();
  st.port = st.acceptor.local_endpoint().port();
  asio::co_spawn(st.io, accept_loop(&st), asio::detached);
  st.thread = std::thread([&st] { st.io.run(); });
}

// The acceptor close is posted to the io thread rather than done here, and join waits for run() to
// return before state_ is destroyed.
FakeDataPlane::~FakeDataPlane() {
  State& st = *state_;
  asio::post(st.io, [&st] {
    boost::system::error_code ec;
    st.acceptor.close(ec);
  });
  st.io.stop();
  if (st.thread.joinable()) st.thread.join();
}

std::uint16_t FakeDataPlane::port() const { return state_->port; }

std::string FakeDataPlane::base_url() const {
  return std::string(state_->ssl_ctx ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

const std::string& FakeDataPlane::ca_pem() const { return state_->ca_pem; }

void FakeDataPlane::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lk(state_->mu);
  state_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeDataPlane::route(std::string method, std::string path, Reply reply) {
  // The reply is copied into the lambda and handed out for every matching request. Registering the
  // same method and path again replaces the earlier route.
  route(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void FakeDataPlane::route_before_body(std::string method, std::string path, Reply reply) {
  std::lock_guard lk(state_->mu);
  state_->early[{std::move(method), std::move(path)}] = std::move(reply);
}

void FakeDataPlane::set_fallback(Handler handler) {
  std::lock_guard lk(state_->mu);
  state_->fallback = std::move(handler);
}

void FakeDataPlane::set_upgrade_handler(UpgradeHandler handler) {
  std::lock_guard lk(state_->mu);
  state_->upgrade = std::move(handler);
}

std::vector<RecordedRequest> FakeDataPlane::requests() const {
  std::lock_guard lk(state_->mu);
  return state_->records;
}

void FakeDataPlane::clear_requests() {
  std::lock_guard lk(state_->mu);
  state_->records.clear();
}

}  // namespace velmor::testing::fake
