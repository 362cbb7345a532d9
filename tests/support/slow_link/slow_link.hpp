#pragma once
// A slow link for loopback tests: a TCP relay on 127.0.0.1 (port 0) to a server's port that
// carries each direction at a set rate, through small socket buffers of its own. Unlike a
// server that reads slowly, it leaves nothing piled up in the server's socket: what the
// client's kernel sees acknowledged is what the link has carried, and the server reads it
// as it comes. Each accepted connection gets a connection to the server of its own; an end
// of stream or an error on either side ends the pair.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmor::testing {

class SlowLink {
 public:
  struct Rates {
    std::size_t up = 0;    // bytes a second from the client to the server; 0: unlimited
    std::size_t down = 0;  // and back
  };
  SlowLink(std::uint16_t server_port, Rates rates);
  // Closes every connection and joins the relay's threads.
  ~SlowLink();
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;

  std::uint16_t port() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmor::testing
