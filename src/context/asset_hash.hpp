#pragma once
// The keyed path hash of the embedded asset maps. The generator lays the maps out with
// it at build time and the program looks paths up with it at run time, so both sides
// must compute exactly the same values: keep it free of anything platform-dependent.
#include <cstdint>
#include <string_view>

namespace velmor::context {

struct PathHash {
  uint32_t g;   // picks the displacement pair
  uint32_t f1;  // the two slot terms
  uint32_t f2;
};

namespace detail {
constexpr uint64_t mix64(uint64_t x) {
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  return x;
}
}  // namespace detail

constexpr PathHash hash_path(uint64_t key, std::string_view path) {
  uint64_t h = detail::mix64(key ^ (0x9e3779b97f4a7c15ULL * (path.size() + 1)));
  size_t i = 0;
  for (; i + 8 <= path.size(); i += 8) {
    uint64_t w = 0;
    for (size_t b = 0; b < 8; ++b) w |= uint64_t(uint8_t(path[i + b])) << (8 * b);
    h = detail::mix64(h ^ w) + 0x632be59bd9b4e019ULL;
  }
  uint64_t tail = 0;
  for (size_t b = 0; i + b < path.size(); ++b) tail |= uint64_t(uint8_t(path[i + b])) << (8 * b);
  h = detail::mix64(h ^ tail ^ (uint64_t(path.size() & 7) << 61));
  const uint64_t h2 = detail::mix64(h + key + 0xbf58476d1ce4e5b9ULL);
  return PathHash{uint32_t(h >> 32), uint32_t(h2), uint32_t(h2 >> 32)};
}

// Slot of a path in a map of `len` entries, given its displacement pair; wrapping
// 32-bit arithmetic on purpose, the generator searches the pairs under the same rule.
constexpr uint32_t phf_slot(const PathHash& h, uint32_t d1, uint32_t d2, uint32_t len) {
  return uint32_t(d2 + h.f1 * d1 + h.f2) % len;
}

}  // namespace velmor::context
