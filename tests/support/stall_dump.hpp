#pragma once
// For a process that should end and does not: whether it ended within a bound, without
// reaping it, and where each of its threads is, so that a time-out shows what the program
// waits for instead of a bare "did not end".
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace velmor::testing {

// True once `pid` has ended (a zombie counts, and so does a process no longer there).
inline bool has_ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) return true;
  const char state = stat[name_end + 2];
  return state == 'Z' || state == 'X';
}

inline bool ends_within(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!has_ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Every thread's stack of the running `pid`, as gdb prints it. Loading the symbols of a
// sanitized WebKit program takes a while on a loaded machine: the bound is generous.
inline std::string thread_stacks(pid_t pid) {
  const std::string cmd = "timeout 90 gdb -nx -batch -p " + std::to_string(pid) +
                          " -ex 'set pagination off' -ex 'thread apply all bt' 2>&1";
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) return "(gdb could not be started)";
  std::string all;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) all.append(buf, n);
  const int rc = ::pclose(out);
  // The threads and their frames; gdb's loading chatter goes.
  std::istringstream lines(all);
  std::ostringstream text;
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("Thread ") || line.starts_with("#")) text << line << "\n";
  if (rc != 0 || text.tellp() == 0) text << "(gdb ended with " << rc << ": " << all.substr(0, 2000) << ")\n";
  return text.str();
}

// Whether `window` is still on `desktop`: a close that never reached it leaves it there.
template <class Desktop>
std::string window_state(const Desktop& desktop, const std::string& window) {
  return desktop.tool("xwininfo", {"-id", window}).code == 0 ? "its window is still there; " : "its window is gone; ";
}

// `app`'s exit code once it ended within `bound` of `what`; a program still running then has
// its threads' stacks in the failure before it is killed.
// `also`, when given, says more at a time-out (whether the window is still there, say).
template <class Process>
std::optional<int> wait_showing_stacks(Process& app, std::chrono::milliseconds bound, const std::string& what,
                                       const std::function<std::string()>& also = {}) {
  if (!ends_within(app.pid(), bound))
    ADD_FAILURE() << "the program did not end within " << bound.count() << " ms of " << what << "; "
                  << (also ? also() : std::string()) << "its threads:\n"
                  << thread_stacks(app.pid());
  return app.wait(std::chrono::seconds(5));
}

}  // namespace velmor::testing
