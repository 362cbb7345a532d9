/*
 * Checks velmor::json::read against strict JSON. Numbers keep the kind their text implies, and
 * malformed input fails with a message that names the fault with its line and column. It also
 * covers duplicate keys, the nesting limit and the end offsets values record, and requires the
 * fast string path to decode and refuse exactly as the lexer does. Each test reads with default
 * ReadOptions or with one of the two helpers below, and nlohmann::json serves as the reference
 * decoder for strings.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace velmor::json {
namespace {

// fast_string_min at 0 here and at SIZE_MAX below are the two extremes of the threshold. Tests
// read the same text once with each and require the same tree or the same refusal.
ReadOptions fast_everywhere() {
  ReadOptions o;
  o.fast_string_min = 0;
  return o;
}
ReadOptions lexer_only() {
  ReadOptions o;
  o.fast_string_min = SIZE_MAX;
  return o;
}

// A literal without sign, fraction or exponent is Unsigned, and a leading minus makes it Negative,
// even for -0. A '.', 'e' or 'E' makes it Float. An integer past the 64-bit range becomes a Float
// with integral_literal set: 18446744073709551616 is UINT64_MAX + 1, and -9223372036854775809 is
// one below INT64_MIN.
TEST(Reader, NumbersKeepTheirWrittenForm) {
  struct Case {
    const char* text;
    Kind kind;
    bool integral_literal;
  } cases[] = {
      {"5", Kind::Unsigned, false},
      {"18446744073709551615", Kind::Unsigned, false},
      {"-5", Kind::Negative, false},
      {"-0", Kind::Negative, false},
      {"5.0", Kind::Float, false},
      {"1e3", Kind::Float, false},
      {"-1E-2", Kind::Float, false},
      {"18446744073709551616", Kind::Float, true},
      {"-9223372036854775809", Kind::Float, true},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r->kind(), c.kind) << c.text;
    // integral_literal is asserted only for Float results, so the false entries given for the
    // other kinds go unchecked.
    if (c.kind == Kind::Float) {
      EXPECT_EQ(r->integral_literal(), c.integral_literal) << c.text;
    }
  }
  EXPECT_EQ(read("18446744073709551615")->as_unsigned(), UINT64_MAX);
  EXPECT_EQ(read("-5")->as_negative(), -5);
  EXPECT_DOUBLE_EQ(read("1e3")->as_float(), 1000.0);
}

TEST(Reader, RefusesWhatIsNotStrictJson) {
  struct Case {
    std::string text;
    std::string error_part;
  } cases[] = {
      {"", "unexpected end of input"},
      {"  ", "unexpected end of input"},
      {"{} x", "expected end of input"},
      {"{}{}", "expected end of input"},
      {"[1,]", "unexpected ']'"},
      {"{\"a\":1,}", "expected string literal"},
      {"// c\n{}", "invalid literal"},
      {"{'a':1}", "invalid literal"},
      {"[NaN]", "invalid literal"},
      {"[1e400]", "number overflow"},
      {"\xEF\xBB\xBF{}", "unexpected byte order mark at line 1, column 1"},
      {"{\"a\":1,\"a\":2}", "duplicate key \"a\" at line 1, column 10"},
      {"[\"a\x01\"]", "control character"},
      {"[\"\xC3\"]", "ill-formed UTF-8"},
      {"[\"\\ud800\"]", "surrogate"},
      {"[1,\n  x]", "at line 2, column 3"},
      {std::string("[1]\0", 4), "unexpected NUL byte at line 1, column 4"},
      {std::string("[\"a\0\"]", 6), "unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    for (const auto& opt : {ReadOptions{}, fast_everywhere()}) {
      auto r = read(c.text, opt);
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
    }
  }
}

// With allow_duplicate_keys, the object keeps every member as its own entry in input order, so the
// second "b" sits beside the first instead of replacing it.
TEST(Reader, DuplicateKeysWhenAllowedAreKeptInOrder) {
  ReadOptions opt;
  opt.allow_duplicate_keys = true;
  auto r = read(R"({"b":1,"a":2,"b":3})", opt);
  ASSERT_TRUE(r.ok());
  const Object& o = r->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].key, "b");
  EXPECT_EQ(o[2].value.as_unsigned(), 3u);
}

// The 101-member object repeats k7 long after its first use, so a duplicate must be caught
// anywhere in a large object, while a fresh last key still passes.
TEST(Reader, DuplicateKeyFoundInLargeObjects) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_TRUE(read(text + "\"last\":0}").ok());
  auto r = read(text + "\"k7\":0}");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("duplicate key \"k7\""), std::string::npos) << r.error();
}

// The outermost value is level 1, so the default limit of 127 admits 127 nested arrays and refuses
// the 128th '[' at column 128. With max_depth 2, an object holding an array passes, while a third
// level fails.
TEST(Reader, NestingLimitCountsTheOutermostValue) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(read(nested(127)).ok());
  auto r = read(nested(128));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("nesting deeper than 127 levels at line 1, column 128"), std::string::npos) << r.error();
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_FALSE(read(std::string(1'000'000, '[')).ok());
  ReadOptions two;
  two.max_depth = 2;
  EXPECT_TRUE(read("{\"a\":[1]}", two).ok());
  EXPECT_FALSE(read("{\"a\":[{}]}", two).ok());
}

TEST(Reader, ValuesRememberWhereTheyEnd) {
  const std::string text = "{\"a\": [1, \"xy\"],\n \"b\": true}";
  auto r = read(text);
  ASSERT_TRUE(r.ok());
  const Value& arr = r->as_object()[0].value;
  EXPECT_EQ(text.substr(0, arr.as_array()[1].end()), "{\"a\": [1, \"xy\"");
  EXPECT_EQ(text.substr(0, arr.end()), "{\"a\": [1, \"xy\"]");
  const Position p = position_at(text, r->as_object()[1].value.end());
  EXPECT_EQ(p.line, 2u);
  EXPECT_EQ(p.column, 10u);
}

// The fast string path must decode exactly as the lexer does and refuse nothing less.
TEST(Reader, FastStringPathMatchesTheLexer) {
  // These give literals thousands of bytes long that mix simple escapes, unicode escapes,
  // surrogate-pair escapes and raw multibyte text.
  const std::string long_ascii(5000, 'Q');
  std::string long_mixed;
  for (int i = 0; i < 300; ++i) long_mixed += "line \\\"q\\\" \\u00e9 \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \\ud83d\\ude00\\n\\t";
  const std::vector<std::string> literals = {
      "",       "a",         "\\\"\\\\\\/\\b\\f\\n\\r\\t", "\\u0000", "\\u00E9\\u20ac", "\\uD834\\uDD1E",
      "\x7F",   long_ascii,  long_mixed,                   "caf\xC3\xA9 \xEF\xBF\xBF \xF4\x8F\xBF\xBF"};
  for (const auto& lit : literals) {
    // Each literal appears as an array element, an object key and an object value, so the two
    // trees must agree in all three places and match nlohmann's decode.
    const std::string text = "[\"" + lit + "\", {\"" + lit + "\": \"" + lit + "\"}, 1]";
    auto fast = read(text, fast_everywhere());
    auto slow = read(text, lexer_only());
    ASSERT_TRUE(fast.ok()) << fast.error();
    ASSERT_TRUE(slow.ok()) << slow.error();
    EXPECT_EQ(*fast, *slow);
    EXPECT_EQ(fast->as_array()[0].as_string(), nlohmann::json::parse(text)[0].get<std::string>());
    EXPECT_EQ(fast->as_array()[1].as_object()[0].key, fast->as_array()[0].as_string());
  }
  // Lone or unpaired surrogate escapes, unknown or malformed escapes, a raw tab, ill-formed UTF-8
  // sequences, and a long ASCII run ending in a control byte or 0xFF must each be refused on both
  // paths.
  const std::vector<std::string> broken = {
      "\\ud800",   "\\udc00",     "\\ud800\\u0041", "\\x",       "\\u12G4",       "tab\there",
      "\xC0\xAF",  "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", long_ascii + "\x01", long_ascii + "\xFF"};
  for (const auto& lit : broken) {
    const std::string text = "[\"" + lit + "\"]";
    // Only the first 20 bytes go into the failure message, which keeps the 5000-byte cases
    // readable.
    EXPECT_FALSE(read(text, fast_everywhere()).ok()) << lit.substr(0, 20);
    EXPECT_FALSE(read(text, lexer_only()).ok()) << lit.substr(0, 20);
  }
}

TEST(Reader, PositionsAfterALongStringCountItsBytes) {
  const std::string text = "[\"" + std::string(1000, 'a') + "\",\nx]";
  auto r = read(text);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("at line 2, column 1"), std::string::npos) << r.error();
}

// The bad sequence sits after a 1 MiB run. The message must stay under 400 bytes and be valid
// UTF-8, which nlohmann's dump checks by throwing on invalid bytes.
TEST(Reader, ErrorTextOfABrokenHugeStringIsShortAndValidUtf8) {
  const std::string text = "[\"" + std::string(1 << 20, 'a') + "\xC3\x28\"]";
  auto r = read(text);
  ASSERT_FALSE(r.ok());
  EXPECT_LT(r.error().size(), 400u) << r.error();
  EXPECT_NO_THROW((void)nlohmann::json(r.error()).dump());
  EXPECT_NE(r.error().find("at line 1, column"), std::string::npos);
}

// as_string on the non-const result is moved from, and the string taken out must keep all 100000
// bytes.
TEST(Reader, StringsMoveOutOfTheTree) {
  auto r = read("{\"content\":\"" + std::string(100000, 'z') + "\"}");
  ASSERT_TRUE(r.ok());
  std::string s = std::move(r->as_object()[0].value.as_string());
  EXPECT_EQ(s.size(), 100000u);
}

// With a 3-byte limit, the second character would straddle the cut, so only the first is kept and
// ... is appended. A byte that is not UTF-8 comes out as the three bytes shown.
TEST(Reader, ExcerptCutsAtCharacterBoundaries) {
  EXPECT_EQ(excerpt("short"), "short");
  EXPECT_EQ(excerpt("\xC3\xA9\xC3\xA9", 3), "\xC3\xA9...");
  EXPECT_EQ(excerpt("a\xFFz"), "a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace velmor::json
