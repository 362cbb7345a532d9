#pragma once
// The process-wide logger is installed once per process, so a test that installs it runs
// in a child process of its own; the parent never installs one. A child reports its
// failed checks on standard error and exits 1.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace velmor::log_test {

// Points file descriptor 2 at a file for the life of the object.
class StderrCapture {
 public:
  explicit StderrCapture(const std::filesystem::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string text() const { return velmor::testing::read_file(file_); }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

struct Checks {
  std::string failures;
  void expect(bool ok, const std::string& what) {
    if (!ok) failures += "failed: " + what + "\n";
  }
};

inline size_t count_of(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// Runs `scenario` in a fresh child process; it passes when the child exits 0.
template <class Scenario>
void in_child(Scenario scenario) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Checks c;
        scenario(c);
        if (!c.failures.empty()) std::fputs(c.failures.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(c.failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Runs `body` in a forked child (no core file) that exits 0 if `body` returns, and gives
// back its wait status, for a scenario meant to end the process some other way.
template <class Body>
int forked_status(Body body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    body();
    std::_Exit(0);
  }
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace velmor::log_test
