#include "crash/dsn.hpp"

#include <gtest/gtest.h>

namespace velmor::crash {
namespace {

TEST(Dsn, ParsesIntoTheEnvelopeUrlAndKey) {
  struct Case {
    const char* dsn;
    const char* url;
    const char* key;
  };
  const Case cases[] = {
      {"https://00000000000000000000000000000000@o4500000000000000.ingest.crash.velmor.invalid/40000000",
       "https://o4500000000000000.ingest.crash.velmor.invalid/api/40000000/envelope/",
       "00000000000000000000000000000000"},
      {"https://abc@127.0.0.1:8443/42", "https://127.0.0.1:8443/api/42/envelope/", "abc"},
      {"HTTP://abc:legacy-secret@host/7", "http://host/api/7/envelope/", "abc"},
      {"https://abc@host/sub/path/9/", "https://host/sub/path/api/9/envelope/", "abc"},
      {"https://abc@[::1]:9/5", "https://[::1]:9/api/5/envelope/", "abc"},
  };
  for (const auto& c : cases) {
    Result<Dsn> d = parse_dsn(c.dsn);
    ASSERT_TRUE(d) << c.dsn << ": " << d.error();
    EXPECT_EQ(d->envelope_url(), c.url) << c.dsn;
    EXPECT_EQ(d->public_key, c.key) << c.dsn;
  }
  EXPECT_EQ(parse_dsn("https://k@h/1")->auth_header("velmor.crash/1.0.2"),
            "Sentry sentry_version=7, sentry_client=velmor.crash/1.0.2, sentry_key=k");
}

TEST(Dsn, RefusesMalformedOnesWithoutRepeatingThem) {
  const char* bad[] = {
      "",
      "abc@host/1",
      "ftp://abc@host/1",
      "https://host/1",
      "https://@host/1",
      "https://abc@/1",
      "https://abc@host",
      "https://abc@host/",
      "https://abc@host/project",
      "https://abc@host:0/1",
      "https://abc@host:70000/1",
      "https://abc@host:x/1",
      "https://abc@host:/1",
      "https://abc@ho st/1",
      "https://abc@[::1/1",
      "https://abc@host/1?x=y",
      "https://a/b@host/1",
  };
  for (const char* d : bad) {
    Result<Dsn> r = parse_dsn(d);
    ASSERT_FALSE(r) << d;
    EXPECT_TRUE(r.error().starts_with("invalid DSN: ")) << r.error();
    if (*d) {
      EXPECT_EQ(r.error().find(d), std::string::npos) << r.error();
    }
  }
}

TEST(Dsn, OnlyTheReservedInvalidDomainIsInert) {
  struct Case {
    const char* host;
    bool inert;
  };
  const Case cases[] = {
      {"crash.velmor.invalid", true}, {"INVALID", true},          {"x.Invalid.", true},
      {"notinvalid", false},          {"invalid.example", false}, {"127.0.0.1", false},
  };
  for (const auto& c : cases) {
    Result<Dsn> d = parse_dsn(std::string("https://k@") + c.host + "/1");
    ASSERT_TRUE(d) << c.host;
    EXPECT_EQ(d->is_reserved_invalid(), c.inert) << c.host;
  }
}

}  // namespace
}  // namespace velmor::crash
