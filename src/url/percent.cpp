/*
 * Builds, at compile time, one 256-entry yes/no table per EncodeSet, and uses them to
 * percent-encode bytes or whole strings and to decode %XX escapes. Each set widens a smaller one:
 * fragment and query widen C0, special query and path widen query, and userinfo widens path.
 */
#include "url/percent.hpp"

#include <array>

namespace velmor::url::detail {
namespace {

constexpr int kSets = 6;

constexpr std::array<std::array<bool, 256>, kSets> make_tables() {
  std::array<std::array<bool, 256>, kSets> t{};
  // The c0 set covers 0x00–0x1F, 0x7F and every byte from 0x80 up, so every set encodes each byte
  // of non-ASCII UTF-8.
  for (int c = 0; c < 256; ++c) {
    bool c0 = c < 0x20 || c > 0x7E;
    bool fragment = c0 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    bool query = c0 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    bool special_query = query || c == '\'';
    bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                    c == '[' || c == '\\' || c == ']' || c == '|';
    // Rows are indexed by the EncodeSet's integer value, so this order must match the enum's, from
    // kC0Control at 0 to kUserinfo at 5.
    t[0][c] = c0;
    t[1][c] = fragment;
    t[2][c] = query;
    t[3][c] = special_query;
    t[4][c] = path;
    t[5][c] = userinfo;
  }
  return t;
}

constexpr auto kTables = make_tables();
constexpr char kHex[] = "0123456789ABCDEF";

int hex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) { return kTables[static_cast<int>(set)][c]; }

void percent_encode(std::string& out, unsigned char c, EncodeSet set) {
  if (in_encode_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

void percent_encode(std::string& out, std::string_view s, EncodeSet set) {
  const auto& table = kTables[static_cast<int>(set)];
  // For example, "a b" in the fragment set appends "a" when the space is met, then "%20", and sets
  // run to 2; the tail "b" is appended after the loop.
  std::size_t run = 0;  // copy unencoded runs whole
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!table[c]) continue;
    out.append(s.data() + run, i - run);
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The '%' needs two more bytes after it, so "a%2Fb" becomes "a/b", while "%G1" or a trailing
    // "%4" is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(static_cast<unsigned char>(s[i + 1])) >= 0 &&
        hex(static_cast<unsigned char>(s[i + 2])) >= 0) {
      out += static_cast<char>(hex(static_cast<unsigned char>(s[i + 1])) * 16 +
                               hex(static_cast<unsigned char>(s[i + 2])));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace velmor::url::detail
