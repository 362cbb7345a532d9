#pragma once
// Test equipment for the instance socket: connections opened and then left idle, as a
// stuck launcher or a careless script leaves them, and a connect bounded in time, as a
// later launch's is. A connect held up by a full listen backlog waits at most a short
// while before it is tried again, so a listener that takes nobody never holds a test up.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace velmor::testing {

// A Unix socket connected to `path` within `bound`, or -1.
inline int connect_within(const std::filesystem::path& path, std::chrono::milliseconds bound,
                          const std::atomic<bool>* stop = nullptr) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  while (fd >= 0 && !(stop && *stop)) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // A blocking connect waits for room in the backlog for as long as the send time-out.
    const auto step = std::min<std::chrono::microseconds>(left, std::chrono::milliseconds(200));
    timeval tv{static_cast<time_t>(step.count() / 1000000), static_cast<suseconds_t>(step.count() % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno != EAGAIN && errno != EINTR) break;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// `count` connections to `path` that send nothing, opened one after another on a thread
// of their own and held until the end of the object. One the listener closes stays held.
class IdlePeers {
 public:
  IdlePeers(std::filesystem::path path, std::size_t count) : path_(std::move(path)), count_(count) {
    thread_ = std::thread([this] { run(); });
  }
  ~IdlePeers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  IdlePeers(const IdlePeers&) = delete;
  IdlePeers& operator=(const IdlePeers&) = delete;

  // How many are connected so far.
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return fds_.size();
  }
  // Whether all are connected within `bound`.
  bool all_held_within(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return fds_.size() == count_; });
  }

 private:
  void run() {
    while (!stop_ && held() < count_) {
      const int fd = connect_within(path_, std::chrono::hours(1), &stop_);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      changed_.notify_all();
    }
  }

  std::filesystem::path path_;
  std::size_t count_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace velmor::testing
