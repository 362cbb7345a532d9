#include <gtest/gtest.h>
#include <sys/mman.h>

#include <optional>
#include <string>

#include "url/url.hpp"

namespace velmor::url {
namespace {

std::string href_of(std::string_view in) {
  auto r = parse(in);
  return r ? r->href() : "failure: " + r.error();
}

TEST(Parse, EachFailureHasItsText) {
  const struct {
    const char* input;
    std::string_view text;
  } cases[] = {
      {"", kRelativeWithoutBase},
      {"   ", kRelativeWithoutBase},
      {"example.com", kRelativeWithoutBase},
      {"/a/b", kRelativeWithoutBase},
      {"1http://a/", kRelativeWithoutBase},
      {"http://", kEmptyHost},
      {"https:///?q", kEmptyHost},
      {"http://user@/", kEmptyHost},
      {"http://:80/", kEmptyHost},
      {"http://a:65536/", kInvalidPort},
      {"http://a:99999999999999999999/", kInvalidPort},
      {"http://a:8x/", kInvalidPort},
      {"sc://a:b/", kInvalidPort},
      {"http://1.2.3.256/", kInvalidIpv4},
      {"http://0x100000000/", kInvalidIpv4},
      {"http://1.2.3.4.5/", kInvalidIpv4},
      {"http://foo.09/", kInvalidIpv4},
      {"http://[::1/", kInvalidIpv6},
      {"http://[1:2:3]/", kInvalidIpv6},
      {"http://[::1]x/", kInvalidIpv6},
      {"sc://[1::2::3]/", kInvalidIpv6},
      {"http://a<b/", kInvalidDomainCharacter},
      {"http://a%25b/", kInvalidDomainCharacter},
      {"http://a%00b/", kInvalidDomainCharacter},
      {"sc://a b/", kInvalidDomainCharacter},
      {"http://ex\xC3\xA4mple^.com/", kInvalidDomainCharacter},
      {"http://xn--/", kInvalidIdn},
      {"http://%C2%AD/", kInvalidIdn},
      {"http://\xFF/", kInvalidIdn},
      {"http://%FF/", kInvalidIdn},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    ASSERT_FALSE(r.ok()) << c.input << " gave " << r->href();
    EXPECT_EQ(r.error(), c.text) << c.input;
  }
}

TEST(Parse, FourGibibytesAreRefusedBeforeAnyByteIsRead) {
  const std::size_t size = std::size_t{1} << 32;
  void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto r = parse(std::string_view(static_cast<const char*>(p), size));
  munmap(p, size);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kTooLong);
}

TEST(Parse, EmptyQueryAndFragmentAreKeptApartFromAbsentOnes) {
  const struct {
    const char* input;
    std::optional<std::string> query, fragment;
  } cases[] = {
      {"http://a/", std::nullopt, std::nullopt},
      {"http://a/?", "", std::nullopt},
      {"http://a/#", std::nullopt, ""},
      {"http://a/?#", "", ""},
      {"mailto:x?", "", std::nullopt},
      {"http://a/?q#f", "q", "f"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    ASSERT_TRUE(r.ok()) << c.input;
    EXPECT_EQ(r->query(), c.query) << c.input;
    EXPECT_EQ(r->fragment(), c.fragment) << c.input;
    EXPECT_EQ(r->href(), c.input);
  }
}

TEST(Parse, AsciiHostsAreOnlyLowerCased) {
  // UTS 46 with hyphen and length checks, or IDNA2008, would refuse these.
  const std::string long_label(70, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"http://-X.com/", "http://-x.com/"},
      {"http://x-.com/", "http://x-.com/"},
      {"http://ab--cd.com/", "http://ab--cd.com/"},
      {"http://" + long_label + ".com/", "http://" + long_label + ".com/"},
      {"http://A!$&'()*+,-;=_`{}~.com/", "http://a!$&'()*+,-;=_`{}~.com/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(href_of(in), want) << in;
}

TEST(Parse, NonAsciiLabelsAreMappedOneByOne) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://B\xC3\xBC" "cher.de/", "http://xn--bcher-kva.de/"},
      // The ASCII label keeps its "_" beside a mapped one.
      {"http://a_b.b\xC3\xBC" "cher.de/", "http://a_b.xn--bcher-kva.de/"},
      // Ideographic full stop.
      {"http://example\xE3\x80\x82" "com/", "http://example.com/"},
      {"http://XN--BCHER-KVA.de/", "http://xn--bcher-kva.de/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(href_of(in), want) << in;
}

TEST(Parse, IllFormedUtf8IsReadAsReplacementCharacters) {
  EXPECT_EQ(href_of("http://a/\xFFx"), "http://a/%EF%BF%BDx");
  EXPECT_EQ(href_of("http://a/?\xC3"), "http://a/?%EF%BF%BD");
  EXPECT_EQ(href_of("http://a/#\xED\xA0\x80"), "http://a/#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
}

TEST(Parse, PortsAndDefaults) {
  auto a = parse("HTTP://A:0080/");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->href(), "http://a/");
  EXPECT_EQ(a->port(), std::nullopt);
  EXPECT_EQ(a->port_or_default(), 80);
  auto b = parse("wss://a:80/");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->port(), 80);
  auto c = parse("sc://a/");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->port_or_default(), std::nullopt);
}

TEST(Parse, PartsOfAUrl) {
  auto r = parse("https://us%65r:p%40ss@Example.COM:8443/a/./b/../c?x=1#frag");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->scheme(), "https");
  EXPECT_EQ(r->username(), "us%65r");
  EXPECT_EQ(r->password(), "p%40ss");
  EXPECT_EQ(r->host(), "example.com");
  EXPECT_EQ(r->port(), 8443);
  EXPECT_FALSE(r->has_opaque_path());
  EXPECT_EQ(r->path_segments(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(r->path(), "/a/c");
  EXPECT_EQ(r->query(), "x=1");
  EXPECT_EQ(r->fragment(), "frag");

  auto m = parse("MAILTO:");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->has_opaque_path());
  EXPECT_EQ(m->href(), "mailto:");
  EXPECT_EQ(m->host(), std::nullopt);
}

}  // namespace
}  // namespace velmor::url
