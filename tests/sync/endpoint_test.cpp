/*
 * Pins how a sync WebSocket URL becomes a data-plane endpoint, meaning an HTTP base, a token and
 * an optional storage backend, and how request URLs are built from that endpoint. Parsing follows
 * a browser's URL rules. Failures start with a fixed text and never quote the token. Request URLs
 * percent-encode every value they add and only accept a path on the sync host.
 */
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <optional>
#include <string>

#include "sync/endpoint.hpp"

namespace velmor::sync {
namespace {

// The base maps ws to http and wss to https, drops a default port and user info, and keeps the
// path up to the last sync segment, matched in any letter case: /a/sync/b/sync/c gives /a/sync/b.
// The last token wins and must be non-empty, so token=second&token= fails. The last
// storage_backend wins, and an empty one is kept as "".
TEST(DataPlaneFromWsUrl, Table) {
  struct Case {
    std::string url;
    // For a failure, only a prefix of the error is given; "bad ws url: " accepts any reason the
    // parser adds.
    std::string base_or_error;  // the base, or the error text (ok == false)
    bool ok;
    std::string token;
    std::optional<std::string> storage_backend;
  } cases[] = {
      {"wss://192.0.2.10/api/data/sync/4711?token=t", "https://192.0.2.10/api/data", true, "t", std::nullopt},
      {"ws://127.0.0.1:8787/sync/4711?token=t&storage_backend=disk", "http://127.0.0.1:8787", true, "t", "disk"},
      {"wss://192.0.2.10:443/x/sync/1?token=t", "https://192.0.2.10/x", true, "t", std::nullopt},
      {"ws://192.0.2.10:443/sync/1?token=t", "http://192.0.2.10:443", true, "t", std::nullopt},
      {"ws://example.com:80/sync/1?token=t", "http://example.com", true, "t", std::nullopt},
      {"wss://[::1]:9000/sync/1?token=t", "https://[::1]:9000", true, "t", std::nullopt},
      {"wss://[0:0:0:0:0:0:0:1]/sync/1?token=t", "https://[::1]", true, "t", std::nullopt},
      {"WSS://Sync.Example.COM/sync/1?token=t", "https://sync.example.com", true, "t", std::nullopt},
      {"wss://h/socket?token=t", "https://h", true, "t", std::nullopt},
      {"wss://h/a/sync/b/sync/c?token=t", "https://h/a/sync/b", true, "t", std::nullopt},
      {"wss://h/sync/sync/?token=t", "https://h/sync", true, "t", std::nullopt},
      {"wss://h/SYNC/1?token=t", "https://h", true, "t", std::nullopt},
      {"wss://h/a/../b/./sync/1?token=t", "https://h/b", true, "t", std::nullopt},
      {"wss://user:pw@h/p/sync/1?token=t", "https://h/p", true, "t", std::nullopt},
      {"wss://h/sync/1?token=&token=second", "https://h", true, "second", std::nullopt},
      {"wss://h/sync/1?token=a%2Bb+c", "https://h", true, "a+b c", std::nullopt},
      {"wss://h/sync/1?token=t&storage_backend=", "https://h", true, "t", ""},
      {"wss://h/sync/1?&&x&token=t&storage_backend=a&storage_backend=b#frag", "https://h", true, "t", "b"},
      {"wss://h/sync/1?token=%FF", "https://h", true, "\xEF\xBF\xBD", std::nullopt},
      {"  wss://h/sync/1?token=t\n", "https://h", true, "t", std::nullopt},
      // Read as a web browser reads them.
      {"wss://h/sync/1?token=a%zz", "https://h", true, "a%zz", std::nullopt},
      {"wss://h/sync/1?token=a b|c", "https://h", true, "a b|c", std::nullopt},
      {"ws:host/sync/1?token=t", "http://host", true, "t", std::nullopt},
      {"wss://127.1/sync/1?token=t", "https://127.0.0.1", true, "t", std::nullopt},
      {"wss://%41.com/sync/1?token=t", "https://a.com", true, "t", std::nullopt},
      {"wss://h/a b/sync/1?token=t", "https://h/a%20b", true, "t", std::nullopt},
      {"wss:\\\\h\\p\\sync\\1?token=t", "https://h/p", true, "t", std::nullopt},
      {"https://h/sync/1?token=t", "unexpected ws scheme https", false, "", std::nullopt},
      {"wss://h^/sync/1?token=t", "bad ws url: invalid domain character", false, "", std::nullopt},
      {"wss://1.2.3.999/sync/1?token=t", "bad ws url: invalid IPv4 address", false, "", std::nullopt},
      {"/sync/1?token=t", "bad ws url: ", false, "", std::nullopt},
      {"wss://h/sync/1?token=second&token=", "ws url has no token", false, "", std::nullopt},
      {"wss://h/sync/1?Token=t", "ws url has no token", false, "", std::nullopt},
      {"wss://h/sync/1", "ws url has no token", false, "", std::nullopt},
      {"wss://h:99999/sync/1?token=t", "bad ws url: ", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = data_plane_from_ws_url(c.url);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.url << ": " << r.error();
      EXPECT_EQ(r->base, c.base_or_error) << c.url;
      EXPECT_EQ(r->token, c.token) << c.url;
      EXPECT_EQ(r->storage_backend, c.storage_backend) << c.url;
    } else {
      ASSERT_FALSE(r.ok()) << c.url;
      // rfind at position 0 tests that the error starts with the expected text.
      EXPECT_EQ(r.error().rfind(c.base_or_error, 0), 0u) << c.url << ": " << r.error();
    }
  }
}

// Covers each kind of failure with the token somewhere in the input, including a URL with no
// scheme at all.
TEST(DataPlaneFromWsUrl, ErrorTextsNeverCarryTheToken) {
  for (const char* url : {"https://h/sync/1?token=SECRET", "wss://h:99999/sync/1?token=SECRET",
                          "wss://h/sync/1?tok=SECRET", "wss://h y/sync?token=SECRET", "SECRET"}) {
    auto r = data_plane_from_ws_url(url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
  }
}

// Only unreserved characters (letters, digits, - . _ ~) are kept; every other byte becomes %XX in
// upper-case hex, UTF-8 bytes one by one.
TEST(PercentEncodeQueryValue, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"assets/big file.bin", "assets%2Fbig%20file.bin"},
               {"a+b=c&d", "a%2Bb%3Dc%26d"},
               {"-._~AZaz09", "-._~AZaz09"},
               {"\xC3\xA9", "%C3%A9"},
               {"%#?", "%25%23%3F"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(percent_encode_query_value(c.in), c.out) << c.in;
}

DataPlaneEndpoint endpoint(std::optional<std::string> backend = std::nullopt) {
  return {"https://192.0.2.10/api", "tok-1", std::move(backend)};
}

// The reference's path and query are appended to the base path, then token, then storage_backend;
// a backend that is present but empty is still added.
TEST(RequestUrls, Download) {
  EXPECT_EQ(*download_url(endpoint(), "/sync/4711/blob?id=7"), "https://192.0.2.10/api/sync/4711/blob?id=7&token=tok-1");
  EXPECT_EQ(*download_url(endpoint("disk"), "/b?id=7"), "https://192.0.2.10/api/b?id=7&token=tok-1&storage_backend=disk");
  EXPECT_EQ(*download_url(endpoint(""), "/b?id=7"), "https://192.0.2.10/api/b?id=7&token=tok-1&storage_backend=");
  // a decoded token or backend holding URL syntax goes back encoded
  const DataPlaneEndpoint odd{"http://h:81", "a+b c&x#", "s 3"};
  EXPECT_EQ(*download_url(odd, "/b?i=1"), "http://h:81/b?i=1&token=a%2Bb%20c%26x%23&storage_backend=s%203");
}

// A fragment, a space, any control character or DEL is refused, as is anything that is not a path
// starting with a single slash.
TEST(RequestUrls, DownloadKeepsTheTokenOnTheSyncHost) {
  for (const char* url : {"https://evil.example/x?a=1", "//evil.example/x?a=1", "evil.example/x", "", "?a=1",
                          "/x?a=1#frag", "/x y?a=1", "/x\t?a=1", "/x\n?a=1", "/x\x7f", "/x\x01"}) {
    auto r = download_url(endpoint(), url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error(), "file_ref url is not a path on the sync host");
  }
  // paths that look like an authority stay paths on the base's host
  for (const char* url : {"/@evil.example/x?a=1", "/..//evil.example?a=1", "/%2F%2Fevil.example?a=1", "/:99?a=1"}) {
    // Each of these parses back with the base's scheme, host and port unchanged.
    auto r = download_url({"https://sync.example:8443", "t", std::nullopt}, url);
    ASSERT_TRUE(r.ok()) << url;
    auto u = boost::urls::parse_uri(*r);
    ASSERT_TRUE(u.has_value()) << *r;
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_EQ(u->host(), "sync.example") << *r;
    EXPECT_EQ(u->port(), "8443") << *r;
  }
}

// The game name is encoded as a single path segment and the file path as a query value;
// expected_hash comes last and only when given.
TEST(RequestUrls, RawUpload) {
  EXPECT_EQ(raw_upload_url(endpoint("s3"), "My Game", "levels/l1.bin", std::string_view("ab+c")),
            "https://192.0.2.10/api/sync/My%20Game/raw?path=levels%2Fl1.bin&token=tok-1&storage_backend=s3"
            "&expected_hash=ab%2Bc");
  EXPECT_EQ(raw_upload_url(endpoint(), "game_1", "a b.gd", std::nullopt),
            "https://192.0.2.10/api/sync/game_1/raw?path=a%20b.gd&token=tok-1");
  // a name cannot leave its path segment
  EXPECT_EQ(raw_upload_url(endpoint(), "../x?y#z", "p", std::nullopt),
            "https://192.0.2.10/api/sync/..%2Fx%3Fy%23z/raw?path=p&token=tok-1");
}

// The derived base keeps its /v1 prefix, so a reference that already starts with /v1 gives /v1/v1.
// The decoded token a+b is sent back encoded as a%2Bb.
TEST(RequestUrls, WorkFromADerivedEndpoint) {
  auto ep = data_plane_from_ws_url("wss://sync.example/v1/sync/4711?token=a%2Bb&storage_backend=disk");
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(*download_url(*ep, "/v1/files/4711?p=x"),
            "https://sync.example/v1/v1/files/4711?p=x&token=a%2Bb&storage_backend=disk");
  EXPECT_EQ(raw_upload_url(*ep, "Game", "x.bin", std::nullopt),
            "https://sync.example/v1/sync/Game/raw?path=x.bin&token=a%2Bb&storage_backend=disk");
}

}  // namespace
}  // namespace velmor::sync
