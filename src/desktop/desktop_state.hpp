#pragma once
// The desktop module's own record: one per process, living until the process ends. Each
// field sits behind its own mutex, held only for the one read or update of that field, so
// no caller ever holds two and none holds one across a window or notifier request.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace velmor::desktop {

// A value reached only through with(), under its own mutex.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T v) : v_(std::move(v)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  template <class F>
  auto with(F&& f) {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(v_);
  }

 private:
  std::mutex mu_;
  T v_{};
};

struct DesktopState {
  // The zoom factor last asked of the main window's web view; never read back from it.
  Locked<double> zoom{1.0};
  // Notification id -> in-app page a click opens; at most 50 entries.
  Locked<std::unordered_map<int32_t, std::string>> notification_routes;
  // The id the next shown notification gets; 1 after INT32_MAX.
  Locked<int32_t> next_notification_id{1};
};

}  // namespace velmor::desktop
