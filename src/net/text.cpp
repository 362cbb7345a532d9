// Status phrases and charset decoding of response bodies.
#include <array>
#include <cstdint>
#include <string>

#include "net/http_client.hpp"
#include "runtime/ascii.hpp"

namespace velmor::net {
namespace {

// The IANA HTTP status code registry's phrases (RFC 9110 and its neighbours).
const char* reason_phrase(std::uint16_t code) {
  // Codes without an entry give nullptr, which status_text turns into its placeholder phrase.
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

enum class Encoding { Utf8, Utf16Le, Utf16Be, Windows1252 };

// Space, tab, LF, CR and form feed; vertical tab is not whitespace here.
bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && is_ascii_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Letters, digits and the fifteen symbols HTTP allows in a token; anything else, including space,
// '/', ';' and '=', breaks a token.
bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

// The label is trimmed and lower-cased, then matched exactly against the lists: " Latin1 " becomes
// "latin1" and selects windows-1252. Plain "utf-16" means little-endian; a label in no list gives
// nullopt and the caller keeps UTF-8.
std::optional<Encoding> encoding_for_label(std::string_view raw) {
  std::string label;
  for (char c : trim_ws(raw)) label += ascii_lower(c);
  static constexpr std::array<std::string_view, 6> utf8 = {
      "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"};
  static constexpr std::array<std::string_view, 17> w1252 = {
      "ansi_x3.4-1968", "ascii",    "cp1252",          "cp819",  "csisolatin1", "ibm819",
      "iso-8859-1",     "iso-ir-100", "iso8859-1",     "iso88591", "iso_8859-1", "iso_8859-1:1987",
      "l1",             "latin1",   "us-ascii",        "windows-1252", "x-cp1252"};
  static constexpr std::array<std::string_view, 2> u16be = {"unicodefffe", "utf-16be"};
  static constexpr std::array<std::string_view, 7> u16le = {
      "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"};
  for (auto l : utf8)
    if (label == l) return Encoding::Utf8;
  for (auto l : w1252)
    if (label == l) return Encoding::Windows1252;
  for (auto l : u16be)
    if (label == l) return Encoding::Utf16Be;
  for (auto l : u16le)
    if (label == l) return Encoding::Utf16Le;
  return std::nullopt;
}

// The charset parameter of a media type, if the value is a well-formed one.
std::optional<std::string> charset_param(std::string_view v) {
  // A byte other than tab or printable ASCII makes the whole value unusable, so its charset is
  // ignored.
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return std::nullopt;
  }
  std::size_t semi = v.find(';');
  // The essence is what comes before the first ';', trimmed, and must be token/token: "text/html;
  // charset=x" passes, while "text" without a slash or "text/" with an empty half does not.
  std::string_view essence = trim_ws(v.substr(0, semi));
  std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) ||
      !is_token(essence.substr(slash + 1)))
    return std::nullopt;
  std::optional<std::string> charset;
  std::size_t i = semi;
  // Each pass starts with i on a ';' and reads one parameter: skip the ';' and leading whitespace,
  // then take the name up to '=' or ';', lower-cased.
  while (i != std::string_view::npos && i < v.size()) {
    ++i;  // past ';'
    while (i < v.size() && is_ascii_ws(v[i])) ++i;
    std::size_t name_end = i;
    while (name_end < v.size() && v[name_end] != '=' && v[name_end] != ';') ++name_end;
    std::string name;
    for (char c : v.substr(i, name_end - i)) name += ascii_lower(c);
    // A parameter without '=' is skipped; i moves to the ';' that ends it, or to the end, which
    // stops the loop.
    if (name_end >= v.size() || v[name_end] == ';') {
      i = name_end;
      continue;
    }
    i = name_end + 1;
    std::string value;
    // A quoted value ends at the next unescaped quote, with a backslash taking the byte after it
    // literally, so charset="utf\-8" yields utf-8; text between the closing quote and the next ';'
    // is discarded.
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i++];
      }
      i = v.find(';', i);
    } else {
      // An unquoted value runs to the next ';' and is trimmed; when there is none, npos as the
      // length takes the rest and ends the loop.
      std::size_t end = v.find(';', i);
      value = std::string(trim_ws(v.substr(i, end == std::string_view::npos ? end : end - i)));
      i = end;
    }
    // The first charset parameter counts.
    if (name == "charset" && !charset) charset = value;
  }
  // E.g. "text/plain; a; charset=latin1; charset=utf-8" yields "latin1"; a value with no charset
  // parameter yields nullopt.
  return charset;
}

// U+20AC gives E2 82 AC: 0x20AC>>12 is 2, the next six bits are 0x02 and the low six are 0x2C,
// each placed under its marker bits.
void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// The Encoding Standard's UTF-8 decoder: each maximal invalid subpart becomes one U+FFFD.
std::string decode_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0, n = in.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out += char(b);
      ++i;
      continue;
    }
    // Lead bytes C2–DF, E0–EF and F0–F4 start two-, three- and four-byte sequences; C0, C1, F5–FF
    // and stray continuation bytes each become one U+FFFD.
    int need;
    char32_t cp;
    // Only the first continuation byte gets a narrowed range: after E0 it must be at least A0 (no
    // overlong forms), after ED at most 9F (no surrogates), after F0 at least 90, and after F4 at
    // most 8F (nothing above U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      put_utf8(out, kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool bad = false;
    // Each valid continuation adds its low six bits to cp, so C3 A9 gives (0x03<<6)|0x29 = 0xE9.
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= n) {
        bad = true;
        break;
      }
      auto c = static_cast<unsigned char>(in[j]);
      if (c < lo || c > hi) {
        bad = true;
        break;
      }
      lo = 0x80;
      hi = 0xBF;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (bad) {
      put_utf8(out, kReplacement);
      // For "\xE2\x82A" the check fails at 'A': the two bytes before it give one U+FFFD and 'A' is
      // then decoded as itself. A sequence cut off by the end of the input gives one U+FFFD and
      // ends the loop.
      i = j;  // the offending byte is looked at again
      continue;
    }
    put_utf8(out, cp);
    i = j;
  }
  return out;
}

std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  out.reserve(in.size());
  std::optional<char16_t> lead;
  std::size_t i = 0;
  // The loop takes whole 16-bit units only; an odd last byte is left for the check after it.
  for (; i + 1 < in.size(); i += 2) {
    auto a = static_cast<unsigned char>(in[i]), b = static_cast<unsigned char>(in[i + 1]);
    char16_t u = big_endian ? char16_t((a << 8) | b) : char16_t((b << 8) | a);
    if (lead) {
      char16_t l = *lead;
      lead.reset();
      if (u >= 0xDC00 && u <= 0xDFFF) {
        // A pair combines as 0x10000 + ((high-0xD800)<<10) + (low-0xDC00): D83D DE00 gives 0x10000
        // + 0xF400 + 0x200 = U+1F600.
        put_utf8(out, 0x10000 + ((char32_t(l) - 0xD800) << 10) + (u - 0xDC00));
        continue;
      }
      // An unpaired high surrogate becomes U+FFFD, and the current unit is then handled on its
      // own, so it is not lost.
      put_utf8(out, kReplacement);
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      lead = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      put_utf8(out, kReplacement);
    } else {
      put_utf8(out, u);
    }
  }
  // A dangling high surrogate, an odd trailing byte, or both together give a single U+FFFD.
  if (lead || i < in.size()) put_utf8(out, kReplacement);
  return out;
}

// Bytes outside 0x80–0x9F map to the code point of equal value; those inside are looked up in the
// table, indexed from 0x80.
std::string decode_windows1252(std::string_view in) {
  // 0x80..0x9F; the five undefined positions map to the C1 controls.
  static constexpr char16_t high[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  // Twice the input is an estimate: bytes from 0xA0 up take two UTF-8 bytes, and table entries
  // above U+07FF take three.
  out.reserve(in.size() * 2);
  for (char c : in) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 && b <= 0x9F)
      put_utf8(out, high[b - 0x80]);
    else
      put_utf8(out, b);
  }
  return out;
}

}  // namespace

std::string status_text(std::uint16_t code) {
  const char* phrase = reason_phrase(code);
  // The number is always printed, so even 0 gives "0 <unknown status code>".
  return std::to_string(code) + " " + (phrase ? phrase : "<unknown status code>");
}

std::string decode_body_text(std::optional<std::string_view> content_type, std::string_view body) {
  // UTF-8's three-byte mark is tested first; FF FE selects little-endian and FE FF big-endian
  // UTF-16, and the mark's bytes are cut off before decoding.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return decode_utf8(body.substr(3));
  if (body.substr(0, 2) == "\xFF\xFE") return decode_utf16(body.substr(2), false);
  if (body.substr(0, 2) == "\xFE\xFF") return decode_utf16(body.substr(2), true);
  // enc changes only when both the charset parameter and its label are recognised; any failure
  // along the way leaves UTF-8.
  Encoding enc = Encoding::Utf8;
  if (content_type) {
    if (auto cs = charset_param(*content_type)) {
      if (auto e = encoding_for_label(*cs)) enc = *e;
    }
  }
  switch (enc) {
    case Encoding::Utf16Le: return decode_utf16(body, false);
    case Encoding::Utf16Be: return decode_utf16(body, true);
    case Encoding::Windows1252: return decode_windows1252(body);
    case Encoding::Utf8: break;
  }
  return decode_utf8(body);
}

}  // namespace velmor::net
