#pragma once
// How far a TCP connection has got, as the kernel counts it.
#include <cstdint>
#include <optional>

namespace velmor::net::detail {

// Bytes received plus bytes the peer has acknowledged on the connected TCP socket `fd`:
// a figure that grows while either direction moves. None when the kernel does not say.
std::optional<std::uint64_t> tcp_bytes_moved(int fd);

// Bytes of this side's sends that the peer has acknowledged on the connected TCP socket
// `fd`: a figure that grows only while the peer takes what is sent, whatever the peer
// sends meanwhile. None when the kernel does not say.
std::optional<std::uint64_t> tcp_bytes_acked(int fd);

// Bytes this side has handed to the connected TCP socket `fd`, counted as tcp_bytes_acked
// counts them: once that figure has reached this one, the peer has acknowledged all that
// was written until now. Never more than the true figure (acknowledgements that come in
// while it is taken may make it a little less). None when the kernel does not say.
std::optional<std::uint64_t> tcp_bytes_written(int fd);

}  // namespace velmor::net::detail
