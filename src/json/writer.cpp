/*
 * Builds compact JSON text into one string. Each value method first calls separate, which puts a
 * comma before the value unless the previous token was an opening brace or a key. Strings go
 * through write_escaped, which copies runs of bytes that need no escape in one append. The first
 * invalid UTF-8 byte found is kept in error_, and finish then returns that error instead of the
 * text.
 */
#include "json/writer.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "runtime/utf8.hpp"

namespace velmor::json {
namespace {

// A byte that can be copied as it is: ASCII at or above space, other than the quote and the
// backslash.
bool plain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c < 0x80; }

// Eight bytes at once: true when none of them needs a look of its own (no control
// character, quote, backslash or byte of a multi-byte sequence).
bool plain8(const unsigned char* p) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
  // Flags bytes below 0x20 with the same borrow trick has_zero uses for zero bytes, while the high
  // bits of v flag bytes of 0x80 and up; a false flag only sends the caller to the byte-by-byte
  // check, which decides exactly.
  const std::uint64_t below_space = (v - 0x20 * ones) & ~v & highs;
  return ((v & highs) | below_space | has_zero(v ^ ('"' * ones)) | has_zero(v ^ ('\\' * ones))) == 0;
}

}  // namespace

// The comma rule: begin_object and key clear comma_, so the next token gets none; begin_object,
// key "a", unsigned_integer 1, key "b" gives {"a":1,"b":.
void Writer::separate() {
  if (comma_) out_.push_back(',');
  comma_ = true;
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  write_escaped(k);
  out_.push_back(':');
  comma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  write_escaped(s);
  return *this;
}

Writer& Writer::plain_string(std::string_view s) {
  assert(std::all_of(s.begin(), s.end(), [](char c) { return plain(static_cast<unsigned char>(c)); }));
  separate();
  out_.push_back('"');
  out_.append(s);
  out_.push_back('"');
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t u) {
  separate();
  // 24 bytes hold any uint64, which has at most 20 decimal digits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::number(double d) {
  separate();
  // nlohmann's own number form: shortest round trip, whole numbers with ".0".
  out_ += nlohmann::json(d).dump();
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

void Writer::write_escaped(std::string_view s) {
  out_.push_back('"');
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = b + s.size();
  const auto* p = b;
  // run marks the first byte not yet copied: plain bytes and whole UTF-8 sequences are only
  // stepped over, then copied in one append when an escape or the end is reached.
  const auto* run = p;
  while (p < e) {
    while (e - p >= 8 && plain8(p)) p += 8;
    if (p == e) break;
    if (plain(*p)) {
      ++p;
      continue;
    }
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(p, e);
      // Only the first bad byte is reported; it is still copied into out_ with its run, and
      // scanning goes on at the next byte.
      if (n == 0) {
        if (error_.empty()) {
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02X", c);
          error_ = "invalid UTF-8 byte at index " + std::to_string(p - b) + ": 0x" + hex;
        }
        ++p;
        continue;
      }
      p += n;
      continue;
    }
    out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      default: {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", c);
        out_ += esc;
      }
    }
    ++p;
    run = p;
  }
  out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  out_.push_back('"');
}

Result<std::string> Writer::finish() && {
  if (!error_.empty()) return err(error_);
  return std::move(out_);
}

}  // namespace velmor::json
