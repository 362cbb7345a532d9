/*
 * Tests the base64 codec: encode and decode must agree for each tail length and for every 12-bit
 * value in a group, base64_append must add its text after what the string already holds, and
 * decode must refuse every non-canonical form with a fixed error text. The decoder is strict:
 * padding is required, whitespace and the '-' and '_' letters are refused, and the unused low bits
 * of the last symbol must be zero.
 */
#include <gtest/gtest.h>

#include "mirror/base64.hpp"

namespace velmor::mirror {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  // Lengths 0 to 4 cover an empty input, the two-pad and one-pad tails, a full group and a group
  // plus one byte. The last case carries a NUL and high bytes.
  const Case cases[] = {
      {"", ""},          {"f", "Zg=="},       {"fo", "Zm8="},
      {"foo", "Zm9v"},   {"foob", "Zm9vYg=="}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto back = base64_decode(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error();
    EXPECT_EQ(*back, c.bytes);
  }
}

// Every 12-bit value, in both halves of a group, comes back as it went; the text is
// appended after what the string held.
TEST(Base64, RoundTripsEveryGroupValueAndAppends) {
  std::string bytes;
  for (std::uint32_t i = 0; i < 4096; ++i) {
    // Each three-byte group holds i in its upper 12 bits and 4095 - i in its lower 12, so both
    // halves take every value. For i = 0 the bytes 00 0F FF encode to AA//, and for i = 1 the
    // bytes 00 1F FE encode to AB/+.
    const std::uint32_t v = (i << 12) | (4095 - i);
    bytes += {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  }
  const std::string text = base64_encode(bytes);
  EXPECT_EQ(text.substr(0, 8), "AA//AB/+");
  auto back = base64_decode(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, bytes);

  std::string out = "head:";
  base64_append(out, "fo");
  base64_append(out, "f");
  EXPECT_EQ(out, "head:Zm8=Zg==");
}

TEST(Base64, RefusesAllButTheCanonicalForm) {
  struct Case {
    const char* text;
    const char* fault;
  };
  // Each error names the offending byte's value and its index. In Zh== the h leaves non-zero bits
  // after the one decoded byte, so it is refused as a last symbol, while Zg== is accepted.
  const Case cases[] = {
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm9vYg=", "Invalid padding"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm9v-_==", "Invalid symbol 45, offset 4."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.fault) << c.text;
  }
}

}  // namespace
}  // namespace velmor::mirror
