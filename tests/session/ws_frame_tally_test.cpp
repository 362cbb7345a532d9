/*
 * Feeds FrameTally hand-built masked client frames in pieces of 1, 3 and 4096 bytes, and in one
 * piece. It checks that the message count depends only on which frames have fully arrived.
 * client_frame picks the 7-bit, 16-bit or 64-bit length form, and count splits the bytes and reads
 * messages().
 */
#include "net/ws_frame_tally.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmor::net::detail {
namespace {

// One masked client frame as the library writes it.
std::string client_frame(unsigned char first, std::size_t len) {
  std::string f(1, static_cast<char>(first));
  if (len < 126) {
    // Lengths under 126 fit the 7-bit field with the mask bit set: 5 becomes 0x85.
    f += static_cast<char>(0x80 | len);
  } else if (len <= 0xffff) {
    f += static_cast<char>(0x80 | 126);
    // Big-endian after the 126 marker: 300 gives 0x01 then 0x2C.
    f += static_cast<char>(len >> 8);
    f += static_cast<char>(len & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    // 70000 exceeds 0xffff, so it is written as eight big-endian bytes.
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(len) >> (8 * i)) & 0xff);
  }
  // The four-byte masking key always follows the length.
  f += "\x11\x22\x33\x44";
  f += std::string(len, '\x81');  // payload bytes that look like frame heads
  return f;
}

std::uint64_t count(const std::string& bytes, std::size_t piece) {
  FrameTally t;
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    t.feed(reinterpret_cast<const unsigned char*>(bytes.data()) + at, std::min(piece, bytes.size() - at));
  return t.messages();
}

// A message counts once its last byte is taken, whatever the pieces; control frames and
// unfinished fragments never count.
TEST(FrameTally, CountsWholeMessagesOnly) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t messages;
    std::uint64_t one_byte_short;  // the last frame not yet out
  };
  const std::vector<Case> cases = {
      {"short text", client_frame(0x81, 5), 1, 0},
      {"empty text", client_frame(0x81, 0), 1, 0},
      {"16-bit length", client_frame(0x81, 300), 1, 0},
      {"64-bit length binary", client_frame(0x82, 70000), 1, 0},
      {"ping, pong and close", client_frame(0x89, 3) + client_frame(0x8A, 0) + client_frame(0x88, 2), 0, 0},
      {"fragments", client_frame(0x01, 10) + client_frame(0x00, 10) + client_frame(0x80, 10), 1, 0},
      {"a Pong between fragments", client_frame(0x01, 10) + client_frame(0x8A, 4) + client_frame(0x80, 10), 1, 0},
      {"ping between texts", client_frame(0x81, 126) + client_frame(0x89, 0) + client_frame(0x81, 65536), 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, c.bytes.size()}) {
      EXPECT_EQ(count(c.bytes, piece), c.messages) << "pieces of " << piece;
    }
    // Dropping the final byte leaves the last frame unfinished; in the ping-between-texts case the
    // first text still counts, giving 1.
    EXPECT_EQ(count(c.bytes.substr(0, c.bytes.size() - 1), 7), c.one_byte_short);
  }
}

}  // namespace
}  // namespace velmor::net::detail
