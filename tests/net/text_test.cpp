/*
 * Table-driven tests check three text helpers against expected outputs. They cover status-line
 * text from a numeric code, body decoding to UTF-8 from the Content-Type charset, and the split of
 * a ws/wss URL into connection target, Host header and request target. Each case goes through the
 * function, and its code, name or URL labels any mismatch.
 */
#include <gtest/gtest.h>

#include "net/exchange.hpp"
#include "net/http_client.hpp"

namespace velmor::net {
namespace {

// Codes without a known phrase, even inside a standard class such as 299 or 599, keep the number
// and get the fixed unknown text.
TEST(StatusText, CodeAndStandardPhrase) {
  struct Case {
    std::uint16_t code;
    const char* text;
  };
  const Case cases[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {301, "301 Moved Permanently"},
      {308, "308 Permanent Redirect"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {409, "409 Conflict"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_text(c.code), c.text) << c.code;
}

TEST(DecodeBodyText, CharsetOfContentType) {
  struct Case {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
    std::string text;
  };
  // The UTF-8 form that every Latin-1 case must decode to; Latin-1 spells the last letter as the
  // single byte 0xE9.
  const std::string cafe_utf8 = "caf\xC3\xA9";
  const Case cases[] = {
      {"no header means utf-8", std::nullopt, cafe_utf8, cafe_utf8},
      {"no charset means utf-8", "text/plain", cafe_utf8, cafe_utf8},
      {"latin1", "text/plain; charset=latin1", "caf\xE9", cafe_utf8},
      {"iso-8859-1 quoted, upper case", "text/plain;CHARSET=\"ISO-8859-1\"", "caf\xE9", cafe_utf8},
      // The Encoding Standard reads iso-8859-1 as windows-1252.
      {"0x80 is the euro sign", "text/plain; charset=iso-8859-1", "\x80", "\xE2\x82\xAC"},
      {"us-ascii high byte", "text/html; charset=us-ascii", "\xFF", "\xC3\xBF"},
      {"unknown label falls back", "text/plain; charset=x-klingon", cafe_utf8, cafe_utf8},
      {"not a media type", "latin1", cafe_utf8, cafe_utf8},
      {"non-ascii header", "text/plain; charset=latin1\xFF", cafe_utf8, cafe_utf8},
      {"utf-16le", "application/json; charset=utf-16le", std::string("h\0i\0", 4), "hi"},
      {"utf-16be surrogate pair", "text/plain; charset=utf-16be", std::string("\xD8\x3D\xDE\x00", 4),
       "\xF0\x9F\x98\x80"},
      {"utf-16 odd trailing byte", "text/plain; charset=utf-16", std::string("a\0b", 3),
       "a\xEF\xBF\xBD"},
      {"utf-8 bom overrides the label", "text/plain; charset=latin1", "\xEF\xBB\xBF" + cafe_utf8,
       cafe_utf8},
      {"utf-16le bom overrides", "text/plain", std::string("\xFF\xFEo\0k\0", 6), "ok"},
      {"invalid utf-8 replaced", "text/plain; charset=utf-8", "a\xFF" "b\xC3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"truncated 3-byte sequence is one replacement", std::nullopt, "\xE2\x82" "x",
       "\xEF\xBF\xBD" "x"},
      {"surrogate code point in utf-8", std::nullopt, "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", std::nullopt, "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    // The function takes a view, so the owned optional string is viewed here; the view lives only
    // as long as c, which outlives the call.
    std::optional<std::string_view> ct;
    if (c.content_type) ct = *c.content_type;
    EXPECT_EQ(decode_body_text(ct, c.body), c.text) << c.name;
  }
}

// Sync and data-plane URLs are read as the web client's browser reads them.
TEST(RequestTarget, UrlsAreReadAsBrowsersReadThem) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
  };
  // Expected readings: scheme letters in any case, a percent-encoded host decoded, shorthand IPv4
  // expanded, a bracketed IPv6 host, the fragment dropped, spaces in the query encoded, and
  // surrounding blanks trimmed.
  const Case cases[] = {
      {"ws:host/sync?token=a", false, "host", "80", "host", "/sync?token=a"},
      {"wss://h/sync?token=a%zz", true, "h", "443", "h", "/sync?token=a%zz"},
      {"wss://h/sync?token=a|b c", true, "h", "443", "h", "/sync?token=a|b%20c"},
      {"ws://127.1:8080/s", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/s"},
      {"WSS://%41.com/s#frag", true, "a.com", "443", "a.com", "/s"},
      {"ws://[::1]:9/", false, "::1", "9", "[::1]:9", "/"},
      {"  wss://h:443  ", true, "h", "443", "h", "/"},
  };
  for (const Case& c : cases) {
    // The last two arguments are the plain and TLS scheme names that are accepted.
    auto got = detail::parse_request_target(c.url, "ws", "wss");
    ASSERT_TRUE(got) << c.url << ": " << got.error();
    EXPECT_EQ(got->target.tls, c.tls) << c.url;
    EXPECT_EQ(got->target.host, c.host) << c.url;
    EXPECT_EQ(got->target.port, c.port) << c.url;
    EXPECT_EQ(got->host_header, c.host_header) << c.url;
    EXPECT_EQ(got->request_target, c.target) << c.url;
  }
  // Rejected: another scheme, an empty host, port 0, a port above 65535, and text that is not a
  // URL.
  for (const char* bad : {"https://h/", "ws://", "ws://h:0/", "ws://h:99999/", "not a url?token=SECRET"}) {
    auto got = detail::parse_request_target(bad, "ws", "wss");
    ASSERT_FALSE(got) << bad;
    // The failure text must not repeat the query, so a token in it never reaches an error.
    EXPECT_EQ(got.error().find("SECRET"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmor::net
