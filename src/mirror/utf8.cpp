#include "mirror/utf8.hpp"

#include <locale.h>
#include <wctype.h>

#include "runtime/utf8.hpp"

namespace velmor::mirror {

char32_t next_utf8(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) {
      // An encoded surrogate counts as one invalid character, the way an
      // unpaired surrogate of a UTF-16 name does.
      if (pos + 2 < s.size() && byte(pos + 1) >= 0xA0 && byte(pos + 1) <= 0xBF &&
          byte(pos + 2) >= 0x80 && byte(pos + 2) <= 0xBF) {
        pos += 3;
        return kInvalidChar;
      }
      hi = 0x9F;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    ++pos;
    return kInvalidChar;
  }
  std::size_t i = pos + 1;
  for (int k = 1; k < len; ++k, ++i) {
    const unsigned char lo_k = k == 1 ? lo : 0x80;
    const unsigned char hi_k = k == 1 ? hi : 0xBF;
    if (i >= s.size() || byte(i) < lo_k || byte(i) > hi_k) {
      pos = i;  // the maximal invalid subpart ends before the offending byte
      return kInvalidChar;
    }
    c = (c << 6) | (byte(i) & 0x3F);
  }
  pos = i;
  return c;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    if (next_utf8(s, pos) == kInvalidChar) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) { velmor::append_utf8(out, c); }

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    const char32_t c = next_utf8(s, pos);
    if (c == kInvalidChar) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(start, pos - start));
    }
  }
  return out;
}

namespace {

struct Range {
  char32_t lo, hi;
};

// Characters the C library calls printable that still do not show on their own:
// format controls, spaces other than U+0020, private use, and the main blocks of
// combining marks (which attach to the character before them).
constexpr Range kSilent[] = {
    {0xA0, 0xA0},       {0xAD, 0xAD},       {0x300, 0x36F},     {0x483, 0x489},     {0x591, 0x5BD},
    {0x600, 0x605},     {0x610, 0x61A},     {0x61C, 0x61C},     {0x64B, 0x65F},     {0x6DD, 0x6DD},
    {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},
    {0x2000, 0x200F},   {0x202A, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x20D0, 0x20FF},
    {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0xE0001, 0xE007F}, {0xE0100, 0xE01EF}, {0xF0000, 0x10FFFF},
};

}  // namespace

bool is_printable_char(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  for (const Range& r : kSilent) {
    if (c >= r.lo && c <= r.hi) return false;
  }
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc && iswprint_l(static_cast<wint_t>(c), loc);
}

}  // namespace velmor::mirror
