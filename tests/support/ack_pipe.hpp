#pragma once
// The reading end of a pipe on which a child process reports, one line each, the writes
// it was told are done; read until enough have come, then (the child killed) to the end.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmor::testing {

class AckPipe {
 public:
  explicit AckPipe(int fd) : fd_(fd) {}
  ~AckPipe() { ::close(fd_); }
  AckPipe(const AckPipe&) = delete;
  AckPipe& operator=(const AckPipe&) = delete;

  // Reads until `n` lines have come, the child has closed its end, or 60 s are up. A quiet
  // spell is no end: a child under a loaded sanitizer run may take seconds to start.
  void read_until(std::size_t n) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count() < n && std::chrono::steady_clock::now() < limit && read_some(1000) != Read::closed) {
    }
  }
  // Kills the writer with SIGKILL, reaps it and reads whatever it had written by then;
  // fails when it had ended by itself.
  ::testing::AssertionResult kill_writer(pid_t child) {
    ::kill(child, SIGKILL);
    int wstatus = 0;
    if (::waitpid(child, &wstatus, 0) != child) return ::testing::AssertionFailure() << "waitpid failed";
    while (read_some(0) == Read::some) {
    }
    if (!WIFSIGNALED(wstatus)) return ::testing::AssertionFailure() << "the writer ended by itself, status " << wstatus;
    return ::testing::AssertionSuccess();
  }
  std::size_t count() const { return static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '\n')); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  enum class Read { some, quiet, closed };
  Read read_some(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return Read::quiet;
    if (ready < 0) return Read::closed;
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return Read::quiet;
    if (n <= 0) return Read::closed;
    text_.append(buf, static_cast<std::size_t>(n));
    return Read::some;
  }

  int fd_;
  std::string text_;
};

}  // namespace velmor::testing
