/*
 * Encodes bytes as standard base64 and decodes it back under strict rules. The encoder writes each
 * group of three bytes through a table of symbol pairs, then finishes a short tail with "="
 * padding. The decoder first scans the whole text for bad symbols and misplaced padding. It then
 * checks the length and the last symbol's unused bits, and only after that turns six bits per
 * symbol into bytes. base64_encode is base64_append into an empty string.
 */
#include "mirror/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace velmor::mirror {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each 12-bit value's two symbols.
constexpr std::array<char, 2 * 4096> kPairs = [] {
  std::array<char, 2 * 4096> t{};
  // The high six bits of i pick the first symbol and the low six the second: i = 65 gives "BB".
  for (int i = 0; i < 4096; ++i) {
    t[2 * i] = kAlphabet[i >> 6];
    t[2 * i + 1] = kAlphabet[i & 63];
  }
  return t;
}();

constexpr std::array<std::int8_t, 256> kTable = [] {
  std::array<std::int8_t, 256> t{};
  // -1 marks every byte outside the alphabet, "=" included, so the decoder rejects it with one
  // sign test.
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

std::string symbol_fault(const char* what, unsigned char byte, std::size_t offset) {
  return std::string(what) + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

void base64_append(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  // The size rounds up to whole groups: 5 bytes give (5+2)/3*4 = 8 symbols.
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data() + at;
  std::size_t i = 0;
  // Twelve bits at a time: a group of three bytes is two lookups of two symbols each.
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    std::memcpy(o, &kPairs[2 * (v >> 12)], 2);
    std::memcpy(o + 2, &kPairs[2 * (v & 0xFFF)], 2);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // One byte 'M' (77) gives v = 77<<16, so 77>>2 = 19 gives "T", (77&3)<<4 = 16 gives "Q", and the
  // result is "TQ==".
  const std::uint32_t v = (p[i] << 16) | (rest == 2 ? p[i + 1] << 8 : 0);
  o[0] = kAlphabet[(v >> 18) & 63];
  o[1] = kAlphabet[(v >> 12) & 63];
  o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  o[3] = '=';
}

Result<std::string> base64_decode(std::string_view text) {
  const std::size_t n = text.size();
  // Faults are reported in reading order: a bad symbol before anything about the end.
  std::size_t first_pad = n;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (first_pad < n) {
      // Anything after the first pad is reported at that pad's offset, as the byte '='.
      if (c != '=') return err(symbol_fault("Invalid symbol ", '=', first_pad));
      continue;
    }
    if (c == '=') {
      // Padding may stand only in the third and fourth place of a group.
      if (i % 4 < 2) return err(symbol_fault("Invalid symbol ", c, i));
      first_pad = i;
      continue;
    }
    if (kTable[c] < 0) return err(symbol_fault("Invalid symbol ", c, i));
  }
  const std::size_t symbols = first_pad;
  const std::size_t pads = n - first_pad;
  // One leftover symbol holds only six bits, not a byte: "AAAAA" fails here, before the padding
  // check.
  if (pads == 0 && symbols % 4 == 1) return err("Invalid input length: " + std::to_string(n));
  // Unpadded "QQ" fails here, so padding is required.
  if (n % 4 != 0) return err("Invalid padding");

  const std::size_t tail = symbols % 4;
  if (tail != 0) {
    const auto last = static_cast<unsigned char>(text[symbols - 1]);
    // Two tail symbols carry 12 bits, of which 8 are used, leaving 4 spare. Three carry 18, of
    // which 16 are used. "QR==" fails because 'R' is 17 and 17 & 0x0F is 1.
    const int unused = tail == 2 ? 0x0F : 0x03;
    if (kTable[last] & unused) return err(symbol_fault("Invalid last symbol ", last, symbols - 1));
  }

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Unsigned wrap drops old high bits harmlessly, and fewer than 8 bits stay unread after each
    // output.
    acc = (acc << 6) | static_cast<std::uint32_t>(kTable[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace velmor::mirror
