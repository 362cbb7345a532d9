#include "url/host.hpp"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/ascii.hpp"
#include "url/percent.hpp"
#include "url/url.hpp"

namespace velmor::url::detail {
namespace {

Err fail(std::string_view text) { return err(std::string(text)); }

bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- IPv4 -----------------------------------------------------------------

struct Ipv4Number {
  bool valid = false;     // the text is a number in its radix
  bool overflow = false;  // above 2^32, which no IPv4 address part may be
  std::uint64_t value = 0;
};

Ipv4Number parse_ipv4_number(std::string_view s) {
  Ipv4Number r;
  if (s.empty()) return r;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  r.valid = true;
  for (unsigned char c : s) {
    int d = radix == 16 ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0 || static_cast<unsigned>(d) >= radix) {
      r.valid = false;
      return r;
    }
    if (!r.overflow) {
      r.value = r.value * radix + static_cast<unsigned>(d);
      if (r.value > 0xFFFFFFFFull) r.overflow = true;
    }
  }
  return r;
}

// The standard's "ends in a number": the last non-empty label is digits, or a
// number in the IPv4 syntax (hex or octal).
bool ends_in_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
    if (s.empty()) return false;
  }
  auto dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (unsigned char c : last) digits = digits && c >= '0' && c <= '9';
  return digits || parse_ipv4_number(last).valid;
}

Result<std::string> parse_ipv4(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::array<std::uint64_t, 4> parts{};
  std::size_t n = 0;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (n == 4) return fail(kInvalidIpv4);
    auto num = parse_ipv4_number(part);
    if (!num.valid || num.overflow) return fail(kInvalidIpv4);
    parts[n++] = num.value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (parts[i] > 255) return fail(kInvalidIpv4);
  if (parts[n - 1] >= (1ull << (8 * (5 - n)))) return fail(kInvalidIpv4);
  std::uint64_t v = parts[n - 1];
  for (std::size_t i = 0; i + 1 < n; ++i) v += parts[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((v >> (8 * i)) & 0xFF);
    if (i) out += '.';
  }
  return out;
}

// ---- IPv6 -----------------------------------------------------------------

Result<std::string> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> addr{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  const std::size_t n = s.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(s[i]) : -1; };
  auto bad = [] { return fail(kInvalidIpv6); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      if (compress) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<unsigned char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return bad();
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return bad();
        }
        if (at(p) < '0' || at(p) > '9') return bad();
        while (at(p) >= '0' && at(p) <= '9') {
          int d = at(p) - '0';
          if (v4 == -1) v4 = d;
          else if (v4 == 0) return bad();
          else v4 = v4 * 10 + d;
          if (v4 > 255) return bad();
          ++p;
        }
        addr[piece] = static_cast<std::uint16_t>(addr[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return bad();
    } else if (at(p) != -1) {
      return bad();
    }
    addr[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(addr[piece], addr[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && addr[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && addr[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[4];
    int len = 0;
    unsigned v = addr[i];
    do {
      buf[len++] = kHex[v & 0xF];
      v >>= 4;
    } while (v);
    while (len) out += buf[--len];
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- domains --------------------------------------------------------------

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The labels of a domain, split at ".".
std::vector<std::string_view> labels_of(std::string_view d) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto dot = d.find('.', start);
    out.push_back(d.substr(start, dot == std::string_view::npos ? d.npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

bool has_xn_label(std::string_view d) {
  for (std::string_view label : labels_of(d))
    if (starts_with_xn(label)) return true;
  return false;
}

// UTS 46 as the URL Standard runs it: CheckBidi and CheckJoiners on, nontransitional,
// UseSTD3ASCIIRules, CheckHyphens and VerifyDnsLength off. ICU's object is immutable
// and safe to share between threads.
const UIDNA* uts46() {
  static const UIDNA* const idna = [] {
    UErrorCode ec = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &ec);
    return U_SUCCESS(ec) ? made : nullptr;
  }();
  return idna;
}

// What ICU reports for the checks the standard turns off.
constexpr std::uint32_t kHyphenErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
constexpr std::uint32_t kLengthErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

using IcuConvert = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

// One of ICU's whole-name conversions; the error bits, or none when ICU itself failed.
std::optional<std::uint32_t> icu_convert(IcuConvert convert, std::string_view in, std::string& out) {
  const UIDNA* idna = uts46();
  if (!idna || in.size() > INT32_MAX / 4) return std::nullopt;
  out.resize(in.size() * 2 + 16);
  for (int round = 0; round < 2; ++round) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode ec = U_ZERO_ERROR;
    const int32_t n = convert(idna, in.data(), static_cast<int32_t>(in.size()), out.data(),
                              static_cast<int32_t>(out.size()), &info, &ec);
    if (ec == U_BUFFER_OVERFLOW_ERROR && n > 0) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(ec)) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return info.errors;
  }
  return std::nullopt;
}

// With CheckHyphens off, a label may still not start with "xn--" once decoded. ICU only
// says so through its hyphen bit, which also covers what the standard allows.
bool has_xn_ulabel(std::string_view ascii) {
  std::string unicode;
  if (!icu_convert(&uidna_nameToUnicodeUTF8, ascii, unicode)) return true;
  return has_xn_label(unicode);
}

// A label with a character of direction R, AL or AN, as the Bidi Rule reads it.
bool is_rtl_label(std::string_view label) {
  const auto* s = reinterpret_cast<const uint8_t*>(label.data());
  const auto n = static_cast<int32_t>(label.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) continue;
    const UCharDirection d = u_charDirection(c);
    if (d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC || d == U_ARABIC_NUMBER) return true;
  }
  return false;
}

bool is_ascii_digits(std::string_view label) {
  if (label.empty()) return false;
  for (unsigned char c : label)
    if (c < '0' || c > '9') return false;
  return true;
}

// ICU holds every label of a right-to-left name to the Bidi Rule, which a label of ASCII
// digits fails by its first character. The URL Standard's IDNA data lets such a label
// stand before the first right-to-left label (1.U+064A), and nowhere else: the name
// passes when, without those labels, ICU finds it sound. `ascii` is ICU's output.
bool bidi_sound_but_for_digit_labels(std::string_view ascii) {
  std::string unicode;
  if (!icu_convert(&uidna_nameToUnicodeUTF8, ascii, unicode)) return false;
  const auto labels = labels_of(ascii);
  const auto ulabels = labels_of(unicode);
  if (labels.size() != ulabels.size()) return false;
  std::string rest;
  bool dropped = false;
  bool before_rtl = true;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    before_rtl = before_rtl && !is_rtl_label(ulabels[i]);
    if (before_rtl && is_ascii_digits(labels[i])) {
      dropped = true;
      continue;
    }
    rest += labels[i];
    rest += '.';
  }
  // Nothing to let pass, or no right-to-left label to hold the rest to the rule.
  if (!dropped || before_rtl) return false;
  rest.pop_back();
  std::string again;
  const auto errors = icu_convert(&uidna_nameToASCII_UTF8, rest, again);
  return errors && (*errors & ~(kHyphenErrors | kLengthErrors)) == 0;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  if (is_ascii(domain) && !has_xn_label(domain)) {
    out.reserve(domain.size());
    for (char c : domain) out += ascii_lower(c);
  } else {
    // Forbidden ASCII survives the mapping unchanged: name it as such rather than as a
    // mapping failure.
    for (unsigned char c : domain)
      if (c < 0x80 && is_forbidden_domain(c)) return fail(kInvalidDomainCharacter);
    const auto errors = icu_convert(&uidna_nameToASCII_UTF8, domain, out);
    if (!errors) return fail(kInvalidIdn);
    const std::uint32_t fatal = *errors & ~(kHyphenErrors | kLengthErrors);
    if (fatal != 0 && !(fatal == UIDNA_ERROR_BIDI && bidi_sound_but_for_digit_labels(out))) return fail(kInvalidIdn);
    if ((*errors & UIDNA_ERROR_HYPHEN_3_4) && has_xn_ulabel(out)) return fail(kInvalidIdn);
  }
  if (out.empty()) return fail(kInvalidIdn);
  return out;
}

Result<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(kInvalidIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    for (unsigned char c : input)
      if (is_forbidden_host(c)) return fail(kInvalidDomainCharacter);
    std::string out;
    percent_encode(out, input, EncodeSet::kC0Control);
    return out;
  }
  std::string decoded = percent_decode(input);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return ascii;
  for (unsigned char c : *ascii)
    if (is_forbidden_domain(c)) return fail(kInvalidDomainCharacter);
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace velmor::url::detail
