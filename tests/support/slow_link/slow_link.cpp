/*
 * Relays each connection accepted on a loopback port to the server's port, pacing each direction
 * at its own rate. The constructor makes a stop pipe and a listener, then starts an acceptor
 * thread. For each client, the acceptor connects a new socket to the server and starts two pump
 * threads, recording the sockets and threads under the mutex. Every blocking point polls the stop
 * pipe as well, so one byte written to it by the destructor ends all threads.
 */
#include "slow_link/slow_link.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmor::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Small, so that the link, not the relay's buffers, sets what the client sees acknowledged.
constexpr int kBufferBytes = 64 * 1024;

// Set before listen or connect so that the window scale agreed at the handshake fits these sizes;
// the return values are ignored.
void small_buffers(int fd) {
  int size = kBufferBytes;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Adds O_NONBLOCK to the flags already set instead of replacing them.
void non_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Port 0 lets bind pick any free port.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

struct SlowLink::State {
  Rates rates;
  std::uint16_t server_port = 0;
  int listener = -1;
  // Never read, so after the destructor's single byte it stays readable for every later poll.
  int stop_read = -1;  // readable once the link is to end
  int stop_write = -1;
  // The relay's own port, which clients are given by port(); server_port is where the relay
  // connects.
  std::uint16_t port = 0;
  // Guards fds and pumps, which the acceptor fills and the destructor takes.
  std::mutex mutex;
  std::vector<int> fds;
  std::vector<std::thread> pumps;
  std::thread acceptor;

  // Waits for `events` on `fd`; false once the link is to end (or the wait fails).
  bool wait(int fd, short events, int timeout_ms = -1) {
    // Any revents on fd, POLLHUP or POLLERR included, counts as ready; the recv or send that
    // follows then reports the end.
    pollfd p[2] = {{fd, events, 0}, {stop_read, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(p, 2, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p[1].revents & POLLIN)) return false;
      return true;
    }
  }

  // Sleeps until `at`, or returns false once the link is to end.
  bool sleep_until(Clock::time_point at) {
    for (;;) {
      // Rounded up so the poll never wakes early: 2.3 ms left waits 3 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
      if (left <= 0) return true;
      pollfd p{stop_read, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left));
      if (n > 0) return false;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  // Carries bytes from `from` to `to` at `rate`, until either side ends.
  void pump(int from, int to, std::size_t rate) {
    // About a fiftieth of a second's bytes per read, kept between 512 and 64 KiB: at 100000 bytes
    // a second a read takes at most 2000 bytes, followed by a 20 ms pause.
    const std::size_t chunk = rate == 0 ? 64 * 1024 : std::clamp<std::size_t>(rate / 50, 512, 64 * 1024);
    std::vector<char> buf(chunk);
    Clock::time_point next = Clock::now();
    for (;;) {
      if (!wait(from, POLLIN)) break;
      const ssize_t got = ::recv(from, buf.data(), buf.size(), 0);
      // Both sockets are non-blocking, so a spurious wake is retried, not taken as the end.
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) break;
      std::size_t sent = 0;
      while (sent < static_cast<std::size_t>(got)) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE.
        const ssize_t n = ::send(to, buf.data() + sent, static_cast<std::size_t>(got) - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          if (!wait(to, POLLOUT)) return end_pair(from, to);
          continue;
        }
        if (n < 0) return end_pair(from, to);
        sent += static_cast<std::size_t>(n);
      }
      if (rate == 0) continue;
      // An idle spell is not saved up for a burst.
      next = std::max(next, Clock::now() - std::chrono::milliseconds(20)) +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(got) / double(rate)));
      // Example: after an idle second, 500 bytes at 10000 a second give a deadline of now minus 20
      // ms plus 50 ms, a 30 ms sleep.
      if (!sleep_until(next)) break;
    }
    end_pair(from, to);
  }

  // Half-closes only this direction, so the opposite pump goes on until its own end; descriptors
  // are closed by the destructor.
  static void end_pair(int from, int to) {
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
  }

  void accept_loop() {
    for (;;) {
      if (!wait(listener, POLLIN)) return;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      small_buffers(server);
      const sockaddr_in to = loopback(server_port);
      if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      // Made non-blocking only after the blocking connect above has finished.
      non_blocking(server);
      std::lock_guard lock(mutex);
      fds.push_back(client);
      fds.push_back(server);
      pumps.emplace_back([this, client, server] { pump(client, server, rates.up); });
      pumps.emplace_back([this, client, server] { pump(server, client, rates.down); });
    }
  }
};

SlowLink::SlowLink(std::uint16_t server_port, Rates rates) : state_(std::make_shared<State>()) {
  State& st = *state_;
  st.rates = rates;
  st.server_port = server_port;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("slow link: pipe failed");
  st.stop_read = pipe_fds[0];
  st.stop_write = pipe_fds[1];
  st.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Set on the listener, so that accepted sockets start with them (the window scale is
  // chosen at the handshake).
  small_buffers(st.listener);
  sockaddr_in any = loopback(0);
  socklen_t len = sizeof any;
  if (st.listener < 0 || ::bind(st.listener, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      ::listen(st.listener, 16) != 0 || ::getsockname(st.listener, reinterpret_cast<sockaddr*>(&any), &len) != 0)
    throw std::runtime_error("slow link: cannot listen");
  st.port = ntohs(any.sin_port);
  // Started last, once the listener and its port are ready.
  st.acceptor = std::thread([&st] { st.accept_loop(); });
}

// The acceptor is joined before the pump list is taken, so no pump can be added after the swap.
SlowLink::~SlowLink() {
  State& st = *state_;
  const char stop = 1;
  (void)!::write(st.stop_write, &stop, 1);
  st.acceptor.join();
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(st.mutex);
    pumps.swap(st.pumps);
  }
  for (auto& t : pumps) t.join();
  // Closed only after every pump has returned, so no thread is still using these descriptors.
  for (int fd : st.fds) ::close(fd);
  ::close(st.listener);
  ::close(st.stop_read);
  ::close(st.stop_write);
}

std::uint16_t SlowLink::port() const { return state_->port; }

}  // namespace velmor::testing
