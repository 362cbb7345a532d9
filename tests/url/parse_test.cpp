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
      {"http://xn---/", kInvalidIdn},
      {"http://xn--ab-/", kInvalidIdn},
      {"http://%C2%AD/", kInvalidIdn},
      {"http://\xFF/", kInvalidIdn},
      {"http://%FF/", kInvalidIdn},
      // A U-label may not itself start as an A-label does; a joiner out of its context.
      {"http://xn--xn---epa/", kInvalidIdn},
      {"http://a\xE2\x80\x8D" "b.com/", kInvalidIdn},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    ASSERT_FALSE(r.ok()) << c.input << " gave " << r->href();
    EXPECT_EQ(r.error(), c.text) << c.input;
  }
}

// What the external-link and window rules read from a parsed URL.
TEST(Parse, SchemesAndSerialisationsOfLinks) {
  const struct {
    const char* input;
    const char* scheme;
    const char* href;
  } cases[] = {
      {"HTTPS://EXAMPLE.COM", "https", "https://example.com/"},
      {" \t https://example.com/a \n", "https", "https://example.com/a"},
      {"MAILTO:Someone@Example.com", "mailto", "mailto:Someone@Example.com"},
      {"mailto:", "mailto", "mailto:"},
      {"tel:+1 555", "tel", "tel:+1 555"},
      {"Example.COM:8080", "example.com", "example.com:8080"},
      {"FILE:///tmp/x", "file", "file:///tmp/x"},
      {"data:text/plain,hi", "data", "data:text/plain,hi"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
    EXPECT_EQ(r->scheme(), c.scheme) << c.input;
    EXPECT_EQ(r->href(), c.href) << c.input;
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
      // Hyphens anywhere, in mapped labels and in A-labels alike.
      {"http://-\xC3\xBC.com/", "http://xn----eha.com/"},
      {"http://\xC3\xBC-.com/", "http://xn----dha.com/"},
      {"http://\xC3\x9C" "a--B/", "http://xn--a--b-zra/"},
      {"http://-\xC3\x9C" "BER.com/", "http://xn---ber-0ra.com/"},
      {"http://a-\xC3\xBC-/", "http://xn--a---ioa/"},
      {"http://XN----EHA.com/", "http://xn----eha.com/"},
      {"http://-\xE2\x85\xAB/", "http://-xii/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(href_of(in), want) << in;
}

// UTS 46 keeps symbols and emoji that IDNA2008 refuses, and the URL Standard checks
// neither hyphens nor lengths, in mapped labels as in ASCII ones.
TEST(Parse, SymbolAndEmojiDomainsAndLongLabelsAreKept) {
  const std::string long_label(70, 'a');
  std::string long_mapped;
  for (int i = 0; i < 70; ++i) long_mapped += "\xC3\xBC";
  const std::pair<std::string, std::string> cases[] = {
      {"https://xn--ls8h.la/", "https://xn--ls8h.la/"},
      {"https://\xF0\x9F\x92\xA9.la/", "https://xn--ls8h.la/"},
      {"https://%F0%9F%92%A9.la/", "https://xn--ls8h.la/"},
      {"http://\xE2\x98\x83/", "http://xn--n3h/"},
      {"http://XN--N3H.com/", "http://xn--n3h.com/"},
      {"http://" + long_label + ".b\xC3\xBC" "cher.de/", "http://" + long_label + ".xn--bcher-kva.de/"},
      {"http://a..b\xC3\xBC" "cher/", "http://a..xn--bcher-kva/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(href_of(in), want) << in;
  const std::string mapped = href_of("http://" + long_mapped + "/");
  EXPECT_TRUE(mapped.starts_with("http://xn--")) << mapped;
  EXPECT_GT(mapped.size(), 7 + 63) << mapped;
}

// A name with a right-to-left label holds all its labels to the Bidi Rule; a label of
// ASCII digits before the first right-to-left one is the rule's one exemption.
TEST(Parse, OnlyDigitLabelsBeforeTheFirstRightToLeftLabelAreLetThrough) {
  const std::string yeh = "\xD9\x8A";  // U+064A, right-to-left
  const std::pair<std::string, std::string> cases[] = {
      {"1." + yeh, "https://1.xn--mhb/"},
      {"1.2." + yeh, "https://1.2.xn--mhb/"},
      {"a.1." + yeh, "https://a.1.xn--mhb/"},
      {"1." + yeh + ".com", "https://1.xn--mhb.com/"},
      {"\xEF\xBC\x91." + yeh, "https://1.xn--mhb/"},  // a fullwidth digit maps to one
      {"1.xn--mhb", "https://1.xn--mhb/"},
      // After it, or not only digits, or a fault of another label: refused as before.
      {yeh + ".1.com", "failure: " + std::string(kInvalidIdn)},
      {"1a." + yeh, "failure: " + std::string(kInvalidIdn)},
      {"0x1." + yeh, "failure: " + std::string(kInvalidIdn)},
      {"1." + yeh + ".1x", "failure: " + std::string(kInvalidIdn)},
      {"1." + yeh + "a", "failure: " + std::string(kInvalidIdn)},
      {yeh + "a", "failure: " + std::string(kInvalidIdn)},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(href_of("https://" + host + "/"), want) << host;
}

// An A-label the parser writes, it reads back: also with ASCII punctuation that
// IDNA2008 would not allow, and with the hyphens the standard leaves alone.
TEST(Parse, WrittenALabelsReadBack) {
  for (const char* in : {"http://`d-\xC4\xBC-/", "http://a_\xC3\xBC/", "http://-\xC3\xBC-x/",
                         "http://\xC3\xBC!$&'()*+,;=x/"}) {
    auto first = parse(in);
    ASSERT_TRUE(first.ok()) << in << ": " << first.error();
    ASSERT_NE(first->host()->find("xn--"), std::string::npos) << first->href();
    auto again = parse(first->href());
    ASSERT_TRUE(again.ok()) << first->href() << ": " << again.error();
    EXPECT_EQ(*again, *first) << first->href();
  }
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

  const std::pair<const char*, std::vector<std::string>> segments[] = {
      {"http://h", {""}},
      {"http://h//x/", {"", "x", ""}},
      {"sc://h", {}},
      {"sc:/.//p", {"", "p"}},
      {"sc:op/aque", {}},
  };
  for (const auto& [in, want] : segments) {
    auto u = parse(in);
    ASSERT_TRUE(u.ok()) << in;
    EXPECT_EQ(u->path_segments(), want) << in;
  }

  auto m = parse("MAILTO:");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->has_opaque_path());
  EXPECT_EQ(m->href(), "mailto:");
  EXPECT_EQ(m->host(), std::nullopt);
}

}  // namespace
}  // namespace velmor::url
