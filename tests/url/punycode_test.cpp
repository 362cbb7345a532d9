#include "url/punycode.hpp"

#include <gtest/gtest.h>

namespace velmor::url::detail {
namespace {

TEST(Punycode, EncodesAndDecodesKnownLabels) {
  const std::pair<std::u32string, std::string> cases[] = {
      {U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
       "egbpdaj6bu4bxfgehfvwxn"},
      {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
      {U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
      {U"-\u00FC-", "---xka"},
      {U"a\U0001F600b", "ab-no82a"},
  };
  for (const auto& [u, a] : cases) {
    EXPECT_EQ(punycode_encode(u, 63), a) << a;
    EXPECT_EQ(punycode_decode(a), u) << a;
  }
  // Digits read in either case.
  EXPECT_EQ(punycode_decode("3B-WW4C5E180E575A65LSY2B"), U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F");
}

TEST(Punycode, RefusesWhatCannotBeALabel) {
  // A non-digit, a non-ASCII basic part, an overflow, a digit sequence cut short.
  for (const char* bad : {"a-!", "\xC3\xBC-a", "99999999999999", "ab-c"})
    EXPECT_EQ(punycode_decode(bad), std::nullopt) << bad;
  EXPECT_EQ(punycode_decode("ab-"), U"ab");
  // The output bound holds however long the input.
  EXPECT_EQ(punycode_encode(std::u32string(70, U'\u00FC'), 59), std::nullopt);
}

}  // namespace
}  // namespace velmor::url::detail
