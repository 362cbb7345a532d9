/*
 * Serves fixed HTTP/1.1 answers on a loopback listener from one background thread, one connection
 * at a time. serve() waits on the listener and the wake pipe, and hands each accepted connection
 * to answer(). answer() reads the request head and records it, looks up the route for the
 * request-line path under the mutex, then writes the status line, the headers and the body. The
 * body may be cut short, or held until release() writes a byte into the release pipe. The
 * destructor writes the wake byte, which ends serve() and any held answer, then joins the thread
 * before closing the descriptors.
 */
#include "fake_update_server/fake_update_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace velmor::testing {

namespace {

int loopback_socket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("fake update server: bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Loops because send may take only part of the buffer. A failed or zero send ends the loop
// silently, so a client that has gone away just loses the rest. MSG_NOSIGNAL keeps a closed peer
// from raising SIGPIPE.
void send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= std::size_t(n);
  }
}

// Any status not listed gets the generic phrase "Status".
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

FakeUpdateServer::FakeUpdateServer() {
  std::uint16_t port = 0;
  listener_ = loopback_socket(port);
  ::listen(listener_, 16);
  // wake_ ends serve() and any held answer; release_ carries one byte per release() call.
  if (::pipe2(wake_, O_CLOEXEC) != 0 || ::pipe2(release_, O_CLOEXEC) != 0)
    throw std::runtime_error("fake update server: pipe failed");
  origin_ = "http://127.0.0.1:" + std::to_string(port);
  thread_ = std::thread([this] { serve(); });
}

FakeUpdateServer::~FakeUpdateServer() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  for (int fd : {wake_[0], wake_[1], release_[0], release_[1]}) ::close(fd);
}

void FakeUpdateServer::release() { (void)!::write(release_[1], "x", 1); }

std::string FakeUpdateServer::dead_origin() {
  std::uint16_t port = 0;
  const int fd = loopback_socket(port);
  ::close(fd);  // bound, never listened: connections are refused
  return "http://127.0.0.1:" + std::to_string(port);
}

void FakeUpdateServer::route(const std::string& path, Route r) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(r);
}

std::vector<std::string> FakeUpdateServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeUpdateServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake byte is checked before accepting, so a waiting connection is not answered once the
    // server is stopping.
    if (fds[1].revents) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void FakeUpdateServer::answer(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, std::size_t(n));
  }
  // Keeps only the request line and headers, without the blank line; any body bytes read along
  // with them are dropped.
  head.resize(head.find("\r\n\r\n"));
  // The path is the text between the first two spaces. For example, "GET /v/latest.json HTTP/1.1"
  // gives "/v/latest.json"; a query string stays part of it, so a route must match it exactly.
  const std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  Route r;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(head);
    auto it = routes_.find(path);
    if (it == routes_.end()) {
      r.status = 404;
      r.body = "no such route";
    } else {
      // Copied out under the lock so route() may replace it while this answer is being written.
      r = it->second;
    }
  }
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  // A 204 gets neither Content-Type, Content-Length nor a body.
  if (r.status != 204) {
    out += "Content-Type: " + r.content_type + "\r\n";
    if (r.send_length) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n\r\n";
  send_all(fd, out.data(), out.size());
  if (r.status == 204) return;
  // For a 1000-byte body with cut_after 300, this sends 300 bytes while Content-Length still says
  // 1000; a cut_after beyond the body sends all of it.
  const std::size_t n = r.cut_after ? std::min(*r.cut_after, r.body.size()) : r.body.size();
  std::size_t sent = 0;
  // A hold applies only when it falls inside what will be sent. The thread blocks here, so no
  // other connection is accepted until release() or destruction.
  if (r.hold_after && *r.hold_after < n) {
    send_all(fd, r.body.data(), *r.hold_after);
    sent = *r.hold_after;
    pollfd fds[2] = {{release_[0], POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Retries until poll returns without an error, such as an interrupted call.
    while (::poll(fds, 2, -1) < 0) {
    }
    if (fds[1].revents) return;  // stopping; the wake byte stays for serve()
    char byte;
    (void)!::read(release_[0], &byte, 1);
  }
  send_all(fd, r.body.data() + sent, n - sent);
}

}  // namespace velmor::testing
