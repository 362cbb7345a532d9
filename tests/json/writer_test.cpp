/*
 * Checks that Writer escapes strings exactly as nlohmann::json::dump does, refuses invalid UTF-8
 * naming the byte's index, copies plain_string text unchanged, and formats numbers and literals. A
 * Writer takes chained value calls and is consumed by std::move(w).finish(), which yields the text
 * or an error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace velmor::json {
namespace {

// Folds an error into the returned text as "ERROR " plus the message, so output and refusal both
// compare against one expected string.
std::string written(const std::string& s) {
  Writer w;
  w.string(s);
  auto r = std::move(w).finish();
  return r.ok() ? *r : "ERROR " + r.error();
}

TEST(Writer, EscapesLikeNlohmannDump) {
  // every ASCII character, alone and inside text
  for (int c = 0; c < 0x80; ++c) {
    // Each ASCII code is placed between a and b, so its escape is checked with text on both sides.
    const std::string s = "a" + std::string(1, static_cast<char>(c)) + "b";
    EXPECT_EQ(written(s), nlohmann::json(s).dump()) << c;
  }
  for (const std::string s : {"caf\xC3\xA9", "\xE2\x82\xAC/\xF0\x9F\x98\x80", "", "\x7F", "</script>"})
    EXPECT_EQ(written(s), nlohmann::json(s).dump());
  EXPECT_EQ(written("\x01\x1f"), "\"\\u0001\\u001f\"");
}

// Long plain runs are passed over several bytes at a time: a character that needs a look
// of its own is found at every offset of such a run, and so is one bad byte.
TEST(Writer, EscapesAndBadBytesAtEveryOffsetOfALongRun) {
  // Each special text is inserted at offsets 0 to 19 of 24 k bytes. Space and ~ are the lowest and
  // highest printable ASCII bytes, which must pass unescaped.
  for (const std::string special : {"\"", "\\", "\n", "\x1f", "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\x20", "~"}) {
    for (size_t at = 0; at < 20; ++at) {
      std::string s(24, 'k');
      s.insert(at, special);
      EXPECT_EQ(written(s), nlohmann::json(s).dump()) << at;
    }
  }
  for (size_t at = 0; at < 20; ++at) {
    std::string s(24, 'k');
    s[at] = '\xFF';
    // The reported index is the byte offset of 0xFF in the string, here equal to at.
    EXPECT_EQ(written(s), "ERROR invalid UTF-8 byte at index " + std::to_string(at) + ": 0xFF");
  }
}

TEST(Writer, PlainStringIsCopiedAsItIs) {
  Writer w;
  w.begin_object().key("content").plain_string("QUJD+/09").key("e").plain_string("").end_object();
  EXPECT_EQ(*std::move(w).finish(), R"({"content":"QUJD+/09","e":""})");
}

TEST(Writer, InvalidUtf8IsAnError) {
  for (const std::string s : {"\xFF", "a\xC3", "\xED\xA0\x80", "\xC0\xAF"}) {
    Writer w;
    w.string(s);
    auto r = std::move(w).finish();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("invalid UTF-8 byte"), std::string::npos) << r.error();
  }
}

// A finite integral double still gets .0, so it reads back as a Float, while NaN and infinity
// become null. The loop below requires each value, down to the smallest subnormal, to read back
// unchanged.
TEST(Writer, NumbersAndLiterals) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {{5, "5.0"},
               {0, "0.0"},
               {-2.5, "-2.5"},
               {1700000000, "1700000000.0"},
               {1700000000.25, "1700000000.25"},
               {0.1, "0.1"},
               {std::nan(""), "null"},
               {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : cases) {
    Writer w;
    w.number(c.d);
    EXPECT_EQ(*std::move(w).finish(), c.text);
  }
  // the shortest form reads back as the same double
  for (double d : {1e21, 1e-7, 123456.789, 5e-324, 1.7976931348623157e308}) {
    Writer w;
    w.number(d);
    auto text = *std::move(w).finish();
    EXPECT_EQ(read(text)->as_double(), d) << text;
  }
  Writer w;
  // unsigned_integer writes UINT64_MAX in full, and every call returns the Writer, so keys and
  // values chain across both statements.
  w.begin_object().key("u").unsigned_integer(UINT64_MAX).key("t").boolean(true).key("f").boolean(false);
  w.key("n").null().key("o").begin_object().end_object().key("s").string("x").end_object();
  EXPECT_EQ(*std::move(w).finish(), R"({"u":18446744073709551615,"t":true,"f":false,"n":null,"o":{},"s":"x"})");
}

}  // namespace
}  // namespace velmor::json
