#include "shell/plugins/update_rules.hpp"

#include <gtest/gtest.h>

namespace velmor::shell::plugins {
namespace {

TEST(UpdateRules, VersionsCompareBySemanticPrecedence) {
  // The cases cover these rules: pre-releases rank below their release, numeric identifiers
  // compare as numbers (beta.2 < beta.11) and below alphanumeric ones, a shorter identifier list
  // ranks lower, and build metadata is ignored.
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"9.9.9", "1.1.338", 1},        {"1.1.338", "1.1.338", 0},      {"1.1.337", "1.1.338", -1},
      {"1.10.0", "1.9.99", 1},        {"2.0.0", "1.999.999", 1},      {"1.1.339-beta.1", "1.1.338", 1},
      {"1.1.338-rc.1", "1.1.338", -1}, {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0-beta.11", 1}, {"1.1.338+build.7", "1.1.338", 0},
      {"v1.2.3", "1.2.3", 0},
  };
  for (const Case& c : cases) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    EXPECT_EQ(compare_versions(*a, *b), c.order) << c.a << " vs " << c.b;
    // Swapping the pair must negate the result, so the comparison is checked in both directions.
    EXPECT_EQ(compare_versions(*b, *a), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(UpdateRules, NotSemanticVersionsAreRefused) {
  // Leading zeros, empty or trailing identifiers, surrounding spaces, a negative part and a
  // twenty-digit major are all refused.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3-01",
                           "1.2.3+", " 1.2.3", "1.2.-3", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_version(text)) << '"' << text << '"';
}

TEST(UpdateRules, EndpointTemplateIsFilledAndEncoded) {
  EXPECT_EQ(fill_endpoint("https://u.example/api/desktop/updates/{{target}}/{{arch}}/{{current_version}}", "linux",
                          "x86_64", "1.1.338"),
            "https://u.example/api/desktop/updates/linux/x86_64/1.1.338");
  // A value cannot add path segments or a query to the URL.
  EXPECT_EQ(fill_endpoint("https://u.example/{{target}}?v={{current_version}}", "a/b", "x", "1.0.0+x&y=1"),
            "https://u.example/a%2Fb?v=1.0.0%2Bx%26y%3D1");
}

TEST(UpdateRules, OnlyHttpsOrTestLoopbackHttp) {
  struct Case {
    const char* url;
    bool allow_loopback;
    bool ok;
  } cases[] = {
      {"https://updates.example/x", false, true},
      {"http://updates.example/x", false, false},
      {"http://updates.example/x", true, false},
      {"http://127.0.0.1:8080/x", false, false},
      {"http://127.0.0.1:8080/x", true, true},
      {"http://localhost:8080/x", true, false},
      {"http://127.0.0.2/x", true, false},
      {"ftp://updates.example/x", true, false},
      {"file:///tmp/update", true, false},
      {"https://user:pw@updates.example/x", false, false},
      {"not a url", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(bool(check_update_url(c.url, c.allow_loopback)), c.ok) << c.url;
}

}  // namespace
}  // namespace velmor::shell::plugins
