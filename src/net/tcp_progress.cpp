// Apart from the exchange: the kernel's tcp_info, with the byte counters, is declared in
// <linux/tcp.h>, which cannot be included beside the C library's <netinet/tcp.h>.
#include "net/tcp_progress.hpp"

#include <cstddef>

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace velmor::net::detail {

namespace {

// The kernel's figures, or none when it cannot give them up to `tcpi_bytes_received`
// (which follows `tcpi_bytes_acked`).
std::optional<tcp_info> tcp_counts(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
  return info;
}

}  // namespace

std::optional<std::uint64_t> tcp_bytes_moved(int fd) {
  const std::optional<tcp_info> info = tcp_counts(fd);
  if (!info) return std::nullopt;
  return info->tcpi_bytes_received + info->tcpi_bytes_acked;
}

std::optional<std::uint64_t> tcp_bytes_acked(int fd) {
  const std::optional<tcp_info> info = tcp_counts(fd);
  if (!info) return std::nullopt;
  return info->tcpi_bytes_acked;
}

std::optional<std::uint64_t> tcp_bytes_written(int fd) {
  // What was acknowledged plus what waits in the send queue, sent or not. The two come
  // from two calls: taken again until no acknowledgement came in between, and otherwise
  // the acknowledged figure from before the queue's, which errs low.
  std::optional<std::uint64_t> acked = tcp_bytes_acked(fd);
  for (int attempt = 0; acked && attempt < 4; ++attempt) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    const std::optional<std::uint64_t> after = tcp_bytes_acked(fd);
    if (!after || *after == *acked || attempt == 3) return *acked + static_cast<std::uint64_t>(queued);
    acked = after;
  }
  return std::nullopt;
}

}  // namespace velmor::net::detail
