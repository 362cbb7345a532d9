#pragma once
// Counting the WebSocket messages a byte stream of client frames carries.
#include <cstddef>
#include <cstdint>

namespace velmor::net::detail {

// Follows the client's frames through the bytes the socket took, so that a write cut
// short by a close can still tell whether its message got out whole.
class FrameTally {
 public:
  void feed(const unsigned char* p, std::size_t n);
  // Final text, binary and continuation frames taken whole so far.
  std::uint64_t messages() const { return messages_; }

 private:
  unsigned char head_[14] = {};
  std::size_t head_len_ = 0;
  std::uint64_t payload_left_ = 0;
  bool in_payload_ = false;
  std::uint64_t messages_ = 0;
  void frame_done();
};

}  // namespace velmor::net::detail
