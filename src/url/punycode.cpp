/*
 * Converts between the code points of one label and its Punycode digit string. Encoding copies the
 * ASCII points, then, for each larger point in ascending order, writes a variable-length number
 * that joins how far the point rose with where it is inserted. Decoding reads those numbers back
 * and inserts each point. Both end each number's digits by threshold and retune the bias by adapt
 * after each point.
 */
#include "url/punycode.hpp"

#include <cstdint>
#include <limits>

namespace velmor::url::detail {
namespace {

constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 0x80;
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// Digit values 0–25 map to 'a'–'z' and 26–35 map to '0'–'9', so 27 gives '1'.
char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Either case is accepted; anything else gives kBase, which the decoder's digit >= kBase check
// rejects.
std::uint32_t decode_digit(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 26);
  return kBase;
}

// Clamped to 1..26: with the initial bias 72, k of 36 or 72 gives 1, and k of 108 gives 26.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  return k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
}

// The first call damps delta by 700 and later calls halve it; the loop then shrinks delta to at
// most 455, adding 36 each time.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

}  // namespace

std::optional<std::string> punycode_encode(std::u32string_view in, std::size_t max_out) {
  std::string out;
  for (char32_t c : in)
    if (c < 0x80) out += static_cast<char>(c);
  const auto basic = static_cast<std::uint32_t>(out.size());
  if (basic > 0) out += '-';
  std::uint64_t delta = 0;
  std::uint32_t n = kInitialN, bias = kInitialBias, h = basic;
  while (h < in.size()) {
    // Each round writes at least one digit, so the bound on the output bounds
    // the rounds.
    if (out.size() > max_out) return std::nullopt;
    char32_t m = 0x110000;
    for (char32_t c : in)
      if (c >= n && c < m) m = c;
    // Each step of n from its old value up to m passes h+1 insertion positions.
    delta += static_cast<std::uint64_t>(m - n) * (h + 1);
    n = m;
    for (char32_t c : in) {
      if (c < n) ++delta;
      if (c != n) continue;
      // Because delta is kept in 64 bits, passing the 32-bit range is caught here instead of
      // wrapping.
      if (delta > kMax) return std::nullopt;
      auto q = static_cast<std::uint32_t>(delta);
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = threshold(k, bias);
        if (q < t) break;
        out += encode_digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += encode_digit(q);
      bias = adapt(static_cast<std::uint32_t>(delta), h + 1, h == basic);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  if (out.size() > max_out) return std::nullopt;
  return out;
}

std::optional<std::u32string> punycode_decode(std::string_view in) {
  std::u32string out;
  std::size_t pos = 0;
  // Everything before the last '-' is copied as ASCII; with no '-', the whole input is digits.
  if (auto dash = in.rfind('-'); dash != std::string_view::npos) {
    for (std::size_t i = 0; i < dash; ++i) {
      if (static_cast<unsigned char>(in[i]) >= 0x80) return std::nullopt;
      out += static_cast<char32_t>(in[i]);
    }
    pos = dash + 1;
  }
  std::uint32_t n = kInitialN, bias = kInitialBias, i = 0;
  while (pos < in.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (pos >= in.size()) return std::nullopt;
      const std::uint32_t digit = decode_digit(in[pos++]);
      // These guards make i + digit*w and w*(36-t) fail instead of wrapping past 32 bits.
      if (digit >= kBase || digit > (kMax - i) / w) return std::nullopt;
      i += digit * w;
      const std::uint32_t t = threshold(k, bias);
      if (digit < t) break;
      if (w > kMax / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    // Here i/points advances the code point, and i%points picks where it goes.
    const auto points = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, points, old_i == 0);
    if (i / points > kMax - n) return std::nullopt;
    n += i / points;
    i %= points;
    if (n < 0x80 || (n >= 0xD800 && n <= 0xDFFF) || n > 0x10FFFF) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

}  // namespace velmor::url::detail
