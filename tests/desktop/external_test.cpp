#include "desktop/external.hpp"

#include "desktop_fixture.hpp"

namespace velmor::desktop::testing {
namespace {

using ExternalLinksTest = DesktopTest;

TEST_F(ExternalLinksTest, TheSchemePolicyAndTheTextsOfEachRefusal) {
  struct Case {
    std::string input;
    const char* result;  // the opened URL, or the refusal
    bool opened;
  };
  const Case cases[] = {
      {"HTTPS://EXAMPLE.COM", "https://example.com/", true},
      {"http://example.com/a b?q=1#f", "http://example.com/a%20b?q=1#f", true},
      {"MAILTO:someone@example.com", "mailto:someone@example.com", true},
      {"mailto:", "mailto:", true},
      {"tel:+1-555-0100", "tel:+1-555-0100", true},
      {"  https://example.com/x \t\n", "https://example.com/x", true},
      {"ftp://example.com/f", "scheme 'ftp' is not allowed", false},
      {"FILE:///etc/passwd", "scheme 'file' is not allowed", false},
      {"data:text/plain,hi", "scheme 'data' is not allowed", false},
      {"javascript:alert(1)", "scheme 'javascript' is not allowed", false},
      {"Example.com:8080", "scheme 'example.com' is not allowed", false},
      {"example.com", "invalid url: relative URL without a base", false},
      {"", "invalid url: relative URL without a base", false},
      {"https://", "invalid url: empty host", false},
      {"https://example.com:99999/", "invalid url: invalid port number", false},
      {"https://example.com:8x/", "invalid url: invalid port number", false},
      {"https://1.2.3.999/", "invalid url: invalid IPv4 address", false},
      {"https://[1::2::3]/", "invalid url: invalid IPv6 address", false},
      {"https://exa mple.com/", "invalid url: invalid domain character", false},
      {"https://xn--a.com/", "invalid url: invalid international domain name", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::size_t before = app_->open.opened().size();
    Status s = desktop_open_external(*app_, c.input);
    auto opened = app_->open.opened();
    if (c.opened) {
      EXPECT_TRUE(s) << s.error();
      ASSERT_EQ(opened.size(), before + 1);
      EXPECT_EQ(opened.back(), c.result);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), c.result);
      EXPECT_EQ(opened.size(), before);
    }
  }
  // The command logs nothing, whatever happened.
  EXPECT_TRUE(records().empty());
}

TEST_F(ExternalLinksTest, TheOpenersFailureIsTheAnswer) {
  app_->open.fail_with = "Operation not supported (os error 95)";
  Status s = desktop_open_external(*app_, "https://example.com");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Operation not supported (os error 95)");
  EXPECT_TRUE(records().empty());
}

}  // namespace
}  // namespace velmor::desktop::testing
