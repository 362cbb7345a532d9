#pragma once
// The running instance's side of the single-instance plug-in, found as managed state.
// Forwarded command lines run the callback on the main thread, one at a time, and each is
// answered only once the callback has returned. release() gives the instance up (before a
// restart replaces the process); the loop's end does the same.
#include <functional>
#include <memory>
#include <utility>

namespace velmor::shell {

class SingleInstance {
 public:
  explicit SingleInstance(std::function<void()> release) : release_(std::move(release)) {}
  void release() {
    if (auto r = std::exchange(release_, nullptr)) r();
  }

 private:
  std::function<void()> release_;
};

}  // namespace velmor::shell
