#include "log/redact.hpp"

#include <gtest/gtest.h>

namespace velmor::log {
namespace {

struct Case {
  const char* in;
  const char* out;
};

TEST(RedactUrls, Table) {
  const Case cases[] = {
      // No URL: unchanged, colons and question marks included.
      {"", ""},
      {"plain text", "plain text"},
      {"at 12:30:00 what? error: x?y", "at 12:30:00 what? error: x?y"},
      {"https://example.com/a/b", "https://example.com/a/b"},
      {"mac aa:bb:cc:dd, ipv6 fe80::1 ok?", "mac aa:bb:cc:dd, ipv6 fe80::1 ok?"},
      // User info removed, with or without a password; the last '@' ends it.
      {"get https://u:p@host/x done", "get https://host/x done"},
      {"https://me@host", "https://host"},
      {"https://a@b:c@host:8443/p", "https://host:8443/p"},
      {"https://host/a@b", "https://host/a@b"},
      {"wss://u:p@[::1]:9/s", "wss://[::1]:9/s"},
      // Query and fragment values elided, keys and separators kept.
      {"wss://sync.example/ws?token=abc.def&v=2", "wss://sync.example/ws?token=\xE2\x80\xA6&v=\xE2\x80\xA6"},
      {"https://h/?a=&b&&c=1", "https://h/?a=&\xE2\x80\xA6&&c=\xE2\x80\xA6"},
      {"https://h/?#", "https://h/?#"},
      {"https://h/cb#access_token=x&state=y", "https://h/cb#access_token=\xE2\x80\xA6&state=\xE2\x80\xA6"},
      {"https://h/p#section", "https://h/p#\xE2\x80\xA6"},
      {"https://u:p@h/?k=v#f", "https://h/?k=\xE2\x80\xA6#\xE2\x80\xA6"},
      {"HTTPS://U:P@H/?K=V", "HTTPS://H/?K=\xE2\x80\xA6"},
      {"file:///tmp/a?x=1", "file:///tmp/a?x=\xE2\x80\xA6"},
      // A URL inside another URL's query is part of that value.
      {"https://a/?next=https://u:p@b/?t=1", "https://a/?next=\xE2\x80\xA6"},
      // Opaque URLs count when they carry a query.
      {"mailto:help@velmor.example?subject=Hi&body=secret",
       "mailto:help@velmor.example?subject=\xE2\x80\xA6&body=\xE2\x80\xA6"},
      {"mailto:help@velmor.example", "mailto:help@velmor.example"},
      {"a:b:c?x=1 d:e f:g?y", "a:b:c?x=\xE2\x80\xA6 d:e f:g?\xE2\x80\xA6"},
      // Where a URL ends in free text: quotes, brackets, whitespace, sentence punctuation.
      {"url \"https://u:p@h/?t=1\" refused", "url \"https://h/?t=\xE2\x80\xA6\" refused"},
      {"(see https://h/?t=1).", "(see https://h/?t=\xE2\x80\xA6)."},
      {"<https://u@h/>,x", "<https://h/>,x"},
      {"a https://u@h/?t=1\nb https://v@i/?s=2", "a https://h/?t=\xE2\x80\xA6\nb https://i/?s=\xE2\x80\xA6"},
      // The scheme begins at its first letter and never inside a previous URL.
      {"x=1https://u@h/", "x=1https://h/"},
      {"\xC3\xA9https://u@h/?q=\xC3\xA9", "\xC3\xA9https://h/?q=\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_urls(c.in), c.out) << "input: " << c.in;
}

TEST(RedactUrls, SecretsNeverSurvive) {
  const std::string secret = "s3cr3t-T0KEN";
  const std::string inputs[] = {
      "https://user:" + secret + "@h/",
      "https://h/?token=" + secret,
      "https://h/#" + secret,
      "https://h/?" + secret,
      "opening 'wss://h/ws?a=1&token=" + secret + "'",
      "custom+scheme.x-1:path?k=" + secret,
  };
  for (const auto& in : inputs) EXPECT_EQ(redact_urls(in).find(secret), std::string::npos) << in;
}

}  // namespace
}  // namespace velmor::log
