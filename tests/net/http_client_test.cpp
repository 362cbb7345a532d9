/*
 * Exercises HttpClient against the in-process FakeDataPlane server over plain TCP and TLS. run
 * drives one coroutine on a private io_context, and fetch and put wrap a single client call,
 * draining the response into a plain struct that each test checks. GET tests cover large bodies
 * under each framing, redirects and arbitrary statuses returned as results, cut bodies, URL
 * encoding, and certificate and host-name checks. PUT tests cover streamed bodies with a declared
 * length, short sources, early answers and charset decoding, and the last tests check error texts
 * and the fake's upgrade hook.
 */
#include <fcntl.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "fake_data_plane/fake_data_plane.hpp"
#include "fake_data_plane/upgrade.hpp"
#include "net/http_client.hpp"
#include "support/temp_dir.hpp"

namespace velmor::net {
namespace {

namespace asio = boost::asio;
namespace fake = velmor::testing::fake;
using fake::FakeDataPlane;
using fake::Reply;

// Runs one coroutine to its end on a private io_context.
template <class T>
T run(std::function<asio::awaitable<T>(asio::any_io_executor)> f) {
  asio::io_context io;
  std::optional<T> out;
  // out is filled only when f finishes without throwing.
  auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await f(io.get_executor())); };
  std::exception_ptr failure;
  // An exception from f reaches the completion handler as a non-null pointer and is rethrown once
  // io.run returns, so out is read only after a normal finish.
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Everything a GET produced. body_error records a failure met while reading chunks, kept apart
// from a failure of the request itself, and largest_chunk is the biggest piece handed out.
struct Fetched {
  std::uint16_t status = 0;
  std::optional<std::string> location;
  std::string body;
  std::size_t largest_chunk = 0;
  std::optional<std::string> body_error;
};

Result<Fetched> fetch(std::string url, HttpSettings settings = {}) {
  return run<Result<Fetched>>([&](asio::any_io_executor ex) -> asio::awaitable<Result<Fetched>> {
    HttpClient client(ex, settings);
    Result<Response> resp = co_await client.get(url);
    // A request failure becomes the outer result, so a Fetched exists only when a response
    // arrived.
    if (!resp) co_return std::move(resp).take_error();
    Fetched f;
    f.status = resp->status();
    f.location = resp->header("location");
    for (;;) {
      // next_chunk gives an empty view at the end of the body. An error stops reading but keeps
      // what already arrived, so a cut body shows a partial body together with body_error.
      Result<std::string_view> c = co_await resp->next_chunk();
      if (!c) {
        f.body_error = c.error();
        break;
      }
      if (c->empty()) break;
      f.largest_chunk = std::max(f.largest_chunk, c->size());
      f.body.append(c->data(), c->size());
    }
    co_return f;
  });
}

// Adds a PEM certificate authority for the fake server's own certificate; the system_only case
// below shows that without it verification fails.
HttpSettings trusting(const std::string& ca_pem) {
  HttpSettings s;
  s.tls.extra_ca_pem = ca_pem;
  return s;
}

FakeDataPlane::Options tls_options() {
  FakeDataPlane::Options o;
  o.tls = true;
  return o;
}

// A request body made on the fly, in pieces of at most `piece` bytes.
class PatternSource final : public BodySource {
 public:
  PatternSource(std::uint64_t size, std::size_t piece) : size_(size), piece_(piece) {}
  // Each read hands out the smallest of the buffer size, the piece size and the bytes left, and
  // returns 0 once size_ is reached. With size 10 and a declared length of 20 the client gets 10
  // bytes and then 0, which it must report as a short body.
  asio::awaitable<Result<std::size_t>> read(std::span<char> buf) override {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), piece_, size_ - off_}));
    // pattern_bytes(off_, n) gives the bytes at offset off_ of the fake's pattern, so the server
    // can compare the whole body with pattern_bytes(0, size).
    std::string bytes = fake::pattern_bytes(off_, n);
    std::copy(bytes.begin(), bytes.end(), buf.begin());
    off_ += n;
    co_return n;
  }

 private:
  std::uint64_t size_, off_ = 0;
  std::size_t piece_;
};

struct PutOutcome {
  std::uint16_t status = 0;
  std::string text;
};

// Sends one PUT and reads the whole response as text; a failure of either step becomes the result.
Result<PutOutcome> put(std::string url, Headers headers, std::uint64_t length, BodySource& src,
                       HttpSettings settings = {}) {
  return run<Result<PutOutcome>>([&](asio::any_io_executor ex) -> asio::awaitable<Result<PutOutcome>> {
    HttpClient client(ex, settings);
    Result<Response> resp = co_await client.put(url, headers, length, src);
    if (!resp) co_return std::move(resp).take_error();
    Result<std::string> text = co_await resp->text();
    if (!text) co_return std::move(text).take_error();
    co_return PutOutcome{resp->status(), *text};
  });
}

// 8388608 + 12345 bytes, not a multiple of 256 KiB, so the last read is partial.
constexpr std::uint64_t kBig = 8 * 1024 * 1024 + 12345;

void expect_streams_whole_body(FakeDataPlane& server, const HttpSettings& settings) {
  // Served from memory and starting at pattern offset 7, so this body differs from the offset-0
  // pattern of the generated cases.
  auto shared = std::make_shared<const std::string>(fake::pattern_bytes(7, kBig));
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"content-length from memory", Reply::bytes(shared)},
      {"chunked", Reply::pattern(kBig).chunked()},
      {"close-delimited", Reply::pattern(kBig).close_delimited()},
      {"empty 204", Reply::empty(204)},
  };
  for (const Case& c : cases) {
    // Re-routing the same path replaces the previous reply, so one server serves every framing in
    // turn.
    server.route("GET", "/file", c.reply);
    Result<Fetched> f = fetch(server.base_url() + "/file?x=1", settings);
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.error();
    EXPECT_FALSE(f->body_error) << c.name << ": " << *f->body_error;
    // The expected body is the reply's own bytes when it has them, the offset-0 pattern when it is
    // generated, and empty for the 204.
    std::string want = c.reply.body ? *c.reply.body
                       : c.reply.pattern_size ? fake::pattern_bytes(0, kBig) : std::string();
    EXPECT_EQ(f->status, c.reply.status) << c.name;
    EXPECT_TRUE(f->body == want) << c.name << ": " << f->body.size() << " bytes";
    // Memory stays bounded by one read buffer.
    EXPECT_LE(f->largest_chunk, 256u * 1024) << c.name;
  }
}

TEST(HttpGet, StreamsLargeBodiesByteIdentical) {
  FakeDataPlane server;
  expect_streams_whole_body(server, {});
  // Only the first request is inspected, the content-length case.
  auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/file?x=1");
  // Nothing beyond Host is added.
  ASSERT_EQ(reqs[0].headers.size(), 1u);
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(HttpGet, StreamsLargeBodiesByteIdenticalOverTls) {
  FakeDataPlane server(tls_options());
  expect_streams_whole_body(server, trusting(server.ca_pem()));
  // The fake records whether each request came over TLS, so a plain fallback would fail here.
  EXPECT_TRUE(server.requests().at(0).tls);
}

TEST(HttpGet, RedirectIsAResultNotFollowed) {
  FakeDataPlane server;
  server.route("GET", "/elsewhere", Reply::text(200, "followed"));
  // Each redirect status comes back as it is, with its Location and body, and the server sees a
  // single request, so the target is not fetched.
  for (std::uint16_t code : {301, 302, 303, 307, 308}) {
    server.clear_requests();
    server.route("GET", "/moved", Reply::redirect(code, server.base_url() + "/elsewhere"));
    Result<Fetched> f = fetch(server.base_url() + "/moved");
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ(f->status, code);
    EXPECT_EQ(f->location, server.base_url() + "/elsewhere");
    EXPECT_EQ(f->body, "moved");
    EXPECT_EQ(server.requests().size(), 1u) << code;
  }
}

TEST(HttpGet, AnyStatusIsReturnedWithItsBody) {
  FakeDataPlane server;
  server.route("GET", "/gone", Reply::json(599, R"({"detail":"x"})"));
  Result<Fetched> f = fetch(server.base_url() + "/gone");
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->status, 599);
  // A code without a known reason phrase still formats, with a fixed placeholder.
  EXPECT_EQ(status_text(f->status), "599 <unknown status code>");
  EXPECT_EQ(f->body, R"({"detail":"x"})");
}

TEST(HttpGet, BodyCutPartWayIsAnError) {
  FakeDataPlane plain;
  FakeDataPlane tls(tls_options());
  struct Case {
    const char* name;
    FakeDataPlane& server;
    Reply reply;
  };
  const Case cases[] = {
      {"content-length", plain, Reply::pattern(kBig).cut(300000)},
      {"chunked", plain, Reply::pattern(kBig).chunked().cut(300000)},
      {"cut before any byte", plain, Reply::pattern(kBig).cut(0)},
      {"tls content-length", tls, Reply::pattern(kBig).cut(300000)},
  };
  for (const Case& c : cases) {
    c.server.route("GET", "/cut", c.reply);
    // The extra CA is passed to the plain cases too; it has no effect on a connection without TLS.
    Result<Fetched> f = fetch(c.server.base_url() + "/cut", trusting(tls.ca_pem()));
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.error();
    ASSERT_TRUE(f->body_error) << c.name;
    // Whatever arrived before the cut must be an exact prefix of the pattern, at most 300000
    // bytes, and the cut must show up as body_error rather than as a failed request.
    EXPECT_LE(f->body.size(), 300000u) << c.name;
    EXPECT_TRUE(f->body == fake::pattern_bytes(0, f->body.size())) << c.name;
    EXPECT_NE(f->body_error->find("closed before the end"), std::string::npos) << *f->body_error;
  }
}

TEST(HttpGet, UrlIsNormalisedAndChecked) {
  FakeDataPlane server;
  server.set_fallback([](const fake::RecordedRequest&) { return Reply::text(200, "ok"); });
  Result<Fetched> f = fetch(server.base_url() + "/sync/My Game/raw?path=a%2Fb&q=\xC3\xA9#frag");
  ASSERT_TRUE(f.ok()) << f.error();
  // Spaces and non-ASCII bytes are percent-encoded, an existing %2F is kept as written, and the
  // fragment is not sent.
  EXPECT_EQ(server.requests().at(0).target, "/sync/My%20Game/raw?path=a%2Fb&q=%C3%A9");

  const char* refused[] = {"ftp://127.0.0.1/x", "/relative/path", "http:///nohost", "not a url"};
  // A non-HTTP scheme, a relative path, an empty host and unparsable text are each refused.
  for (const char* url : refused) EXPECT_FALSE(fetch(url).ok()) << url;
}

TEST(HttpTls, TrustAndHostNameAreVerified) {
  FakeDataPlane server(tls_options());
  server.route("GET", "/f", Reply::text(200, "ok"));
  FakeDataPlane other(tls_options());
  FakeDataPlane::Options wrong_name = tls_options();
  wrong_name.cert_hosts = {"not-this-host.test"};
  FakeDataPlane misnamed(wrong_name);

  // Without an extra CA the fake's certificate chains to nothing the client trusts.
  Result<Fetched> system_only = fetch(server.base_url() + "/f");
  ASSERT_FALSE(system_only.ok());
  EXPECT_NE(system_only.error().find("certificate verify failed"), std::string::npos)
      << system_only.error();

  // Another fake's CA does not vouch for this server.
  Result<Fetched> other_ca = fetch(server.base_url() + "/f", trusting(other.ca_pem()));
  EXPECT_FALSE(other_ca.ok());

  // The misnamed certificate chains to its own trusted CA but names only a DNS host, so connecting
  // by IP address fails the host check.
  Result<Fetched> mismatch = fetch(misnamed.base_url() + "/f", trusting(misnamed.ca_pem()));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_NE(mismatch.error().find("IP address mismatch"), std::string::npos) << mismatch.error();

  Result<Fetched> good = fetch(server.base_url() + "/f", trusting(server.ca_pem()));
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->body, "ok");
  EXPECT_EQ(server.requests().at(0).sni, "");  // no SNI for an address

  // By name: SNI carries it, and the certificate's DNS entry matches.
  Result<Fetched> by_name = fetch("https://localhost:" + std::to_string(server.port()) + "/f",
                                  trusting(server.ca_pem()));
  ASSERT_TRUE(by_name.ok()) << by_name.error();
  // back() is the latest request, the one made by name.
  EXPECT_EQ(server.requests().back().sni, "localhost");

  // A CA string that does not parse as a certificate makes the request fail.
  EXPECT_FALSE(fetch(server.base_url() + "/f", trusting("not a certificate")).ok());
}

TEST(HttpPut, StreamsBodyWithExplicitLength) {
  FakeDataPlane plain;
  FakeDataPlane tls(tls_options());
  for (FakeDataPlane* server : {&plain, &tls}) {
    // The handler echoes the received body size, so the response text shows the whole body
    // arrived.
    server->route("PUT", "/up", [](const fake::RecordedRequest& r) {
      return Reply::json(200, R"({"new_hash":")" + std::to_string(r.body_size) + "\"}");
    });
    // 3 MiB + 7 bytes in 4096-byte pieces, so the last piece is short. The request must carry
    // Content-Length and no Transfer-Encoding.
    const std::uint64_t size = 3 * 1024 * 1024 + 7;
    PatternSource src(size, 4096);
    Headers headers{{"Content-Type", "application/octet-stream"}};
    Result<PutOutcome> out =
        put(server->base_url() + "/up?path=a", headers, size, src, trusting(tls.ca_pem()));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->status, 200);
    EXPECT_EQ(out->text, R"({"new_hash":")" + std::to_string(size) + "\"}");
    fake::RecordedRequest r = server->requests().at(0);
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, "/up?path=a");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(size));
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(r.header("Transfer-Encoding"));
    EXPECT_EQ(r.body_size, size);
    EXPECT_TRUE(r.body == fake::pattern_bytes(0, size));
  }
}

TEST(HttpPut, FromFileEmptyAndWithExpectContinue) {
  FakeDataPlane server;
  server.route("PUT", "/up", Reply::json(201, "{}"));
  testing::TempDir dir;
  testing::write_file(dir / "f.bin", "file content");
  // The body comes from an open file descriptor; 12 is the length of "file content".
  auto file = fd_body_source(::open((dir / "f.bin").c_str(), O_RDONLY | O_CLOEXEC));
  Result<PutOutcome> from_file = put(server.base_url() + "/up", {}, 12, *file);
  ASSERT_TRUE(from_file.ok()) << from_file.error();
  EXPECT_EQ(server.requests().at(0).body, "file content");

  PatternSource none(0, 1);
  // A zero-length body still sends Content-Length 0 and reads nothing from the source.
  ASSERT_TRUE(put(server.base_url() + "/up", {}, 0, none).ok());
  EXPECT_EQ(server.requests().at(1).header("Content-Length"), "0");
  EXPECT_EQ(server.requests().at(1).body_size, 0u);

  // The interim 100 Continue is passed over.
  PatternSource some(100000, 65536);
  Headers expect{{"Expect", "100-continue"}};
  Result<PutOutcome> continued = put(server.base_url() + "/up", expect, 100000, some);
  ASSERT_TRUE(continued.ok()) << continued.error();
  EXPECT_EQ(continued->status, 201);
  // The fake records the Expect header and still receives all 100000 bytes after the interim
  // reply.
  EXPECT_TRUE(server.requests().at(2).expect_continue);
  EXPECT_EQ(server.requests().at(2).body_size, 100000u);
}

TEST(HttpPut, SourceShorterThanLengthFails) {
  FakeDataPlane server;
  server.route("PUT", "/up", Reply::json(200, "{}"));
  struct Case {
    std::uint64_t has, declared;
  };
  // Within the first piece, and after pieces already sent.
  for (Case c : {Case{500, 1000}, Case{300000, 1u << 20}}) {
    PatternSource src(c.has, 4096);
    Result<PutOutcome> out = put(server.base_url() + "/up", {}, c.declared, src);
    ASSERT_FALSE(out.ok());
    // The error names the shortfall: 1000 - 500 = 500 bytes in the first case, 1048576 - 300000 =
    // 748576 in the second.
    EXPECT_NE(out.error().find("ended " + std::to_string(c.declared - c.has) + " bytes before"), std::string::npos)
        << out.error();
  }

  Headers framing{{"Content-Length", "5"}};
  PatternSource five(5, 5);
  // A caller-supplied Content-Length header makes the request fail even when it matches the
  // declared length of 5.
  EXPECT_FALSE(put(server.base_url() + "/up", framing, 5, five).ok());
}

// A server that answers on the request head and closes: a refusal is the result, but a
// success for a body it never read is a failed request.
TEST(HttpPut, AnswerSentBeforeTheBodyCountsOnlyAsARefusal) {
  FakeDataPlane plain;
  FakeDataPlane tls(tls_options());
  const std::string refusal = R"({"detail":{"code":"write_blocked"}})";
  struct Case {
    const char* name;
    Reply reply;
    bool kept;
  };
  const Case cases[] = {
      {"403", Reply::json(403, refusal), true},
      {"500", Reply::text(500, "busy"), true},
      {"200", Reply::json(200, R"({"new_hash":"h"})"), false},
      {"204", Reply::empty(204), false},
  };
  for (FakeDataPlane* server : {&plain, &tls}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (server == &tls ? " tls" : " plain"));
      // route_before_body makes the fake answer as soon as the head arrives and then close,
      // without reading the 64 MiB body.
      server->route_before_body("PUT", "/up", c.reply);
      PatternSource src(64 * 1024 * 1024, 1 << 20);
      Result<PutOutcome> out = put(server->base_url() + "/up", {}, 64 * 1024 * 1024, src,
                                   trusting(tls.ca_pem()));
      // 403 and 500 come back with their text, while 200 and 204 fail with a send error because
      // the body was never read.
      if (c.kept) {
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_EQ(out->status, c.reply.status);
        EXPECT_EQ(out->text, *c.reply.body);
      } else {
        ASSERT_FALSE(out.ok()) << out->status;
        EXPECT_TRUE(out.error().starts_with("sending the request failed: ")) << out.error();
      }
    }
  }
}

TEST(HttpPut, RefusalBodyDecodedByCharset) {
  FakeDataPlane server;
  // The body byte 0xE9 is sent with an ISO-8859-1 charset and must come back re-encoded as UTF-8.
  server.route("PUT", "/up", Reply::text(403, "caf\xE9", "text/plain; charset=ISO-8859-1"));
  PatternSource src(10, 10);
  Result<PutOutcome> out = put(server.base_url() + "/up", {}, 10, src);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->status, 403);
  EXPECT_EQ(out->text, "caf\xC3\xA9");
}

TEST(HttpErrors, NeverCarryTheUrlOrToken) {
  const std::string token = "tok-MARKER-8a1f";
  FakeDataPlane plain;
  plain.route("GET", "/cut", Reply::pattern(1000000).cut(1000));
  FakeDataPlane tls(tls_options());
  tls.route("GET", "/f", Reply::text(200, "ok"));
  // A server started and destroyed leaves a port that was just released, so connecting to it is
  // expected to fail.
  std::uint16_t closed_port;
  {
    FakeDataPlane gone;
    closed_port = gone.port();
  }
  const std::string q = "?path=a&token=" + token;
  std::vector<std::string> errors;
  // Takes either a request error or a body error; a case with neither is itself a test failure.
  auto collect = [&](const std::string& url, HttpSettings s = {}) {
    Result<Fetched> f = fetch(url, s);
    if (!f.ok()) errors.push_back(f.error());
    else if (f->body_error) errors.push_back(*f->body_error);
    else ADD_FAILURE() << "no error for a case";
  };
  collect("http://127.0.0.1:" + std::to_string(closed_port) + "/sync/x" + q);
  collect(tls.base_url() + "/f" + q);
  collect(plain.base_url() + "/cut" + q);
  collect("ftp://127.0.0.1/x" + q);
  // An unclosed IPv6 bracket and a port above 65535 are errors in the URL itself.
  collect("http://[::1/x" + q);
  collect("http://127.0.0.1:99999/x" + q);
  PatternSource src(10, 10);
  Result<PutOutcome> short_put = put(plain.base_url() + "/up" + q, {}, 20, src);
  ASSERT_FALSE(short_put.ok());
  errors.push_back(short_put.error());

  // Every collected error must be non-empty and free of the token, the host address and the path.
  for (const std::string& e : errors) {
    EXPECT_EQ(e.find(token), std::string::npos) << e;
    EXPECT_EQ(e.find("127.0.0.1"), std::string::npos) << e;
    EXPECT_EQ(e.find("/sync/"), std::string::npos) << e;
    EXPECT_FALSE(e.empty());
  }
}

TEST(FakeDataPlane, HandsUpgradeRequestsToTheHook) {
  FakeDataPlane server;
  std::promise<std::string> seen;
  // A request with Upgrade headers reaches this hook as a raw connection, and the hook writes the
  // 101 reply itself.
  server.set_upgrade_handler([&](std::unique_ptr<fake::UpgradeConnection> c) {
    // The promise hands the target from the hook to the test; get() waits until the hook has run.
    seen.set_value(std::string(c->request.target()));
    auto& sock = std::get<fake::UpgradeConnection::Plain>(c->stream);
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(answer), ec);
  });
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  std::string req = "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  asio::write(sock, asio::buffer(req));
  asio::streambuf in;
  asio::read_until(sock, in, "\r\n\r\n");
  std::string head(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
  // rfind at position 0 checks that the reply head starts with the 101 status line.
  EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u);
  EXPECT_EQ(seen.get_future().get(), "/ws");
}

}  // namespace
}  // namespace velmor::net
