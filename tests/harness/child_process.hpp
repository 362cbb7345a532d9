#pragma once
// A child program with pipes on its three standard streams, read by threads of their own
// so that a chatty child never blocks on a full pipe. The child never outlives its test:
// it is killed with the object, and by the kernel when the thread that started it ends
// (a test that crashes or is killed included), so start it on the thread that keeps it.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmor::testing {

class ChildProcess {
 public:
  // `env` replaces the whole environment of the child.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env);
  ~ChildProcess();  // kills a child that is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }  // -1 once waited for
  void write_stdin(const std::string& text);
  void close_stdin();

  // The next whole line of standard output after the ones already taken, without its
  // newline; none when the time runs out or the stream ends first.
  std::optional<std::string> next_stdout_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The exit code, or none when the child did not exit in time (it is then killed) or
  // ended by a signal.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // All of a stream once the child has exited and the stream is closed.
  std::string all_stdout();
  std::string all_stderr();

 private:
  struct Stream {
    std::string data;
    bool closed = false;
  };
  void pump(int fd, Stream& s);
  std::string drained(Stream& s);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  Stream out_, err_;
  size_t out_taken_ = 0;
  std::thread out_reader_, err_reader_;
};

// This process's environment with every HOME, XDG_* and VELMOR_* variable taken out.
std::map<std::string, std::string> environment_without_user_folders();

}  // namespace velmor::testing
