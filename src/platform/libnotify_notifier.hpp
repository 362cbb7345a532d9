#pragma once
// Desktop notifications through libnotify. Every libnotify call runs on the main thread,
// through the `on_main` given at construction (it runs the work there and returns false
// when the loop has ended). Each shown notification carries the "default" action, the
// click on the notification itself, and stays referenced until the server closes it, so
// its click still arrives; a click reaches the listener as "tap" on a thread of its own.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/notifier.hpp"

typedef struct _NotifyNotification NotifyNotification;

namespace velmor::platform {

class LibnotifyNotifier final : public desktop::Notifier {
 public:
  using OnMain = std::function<bool(std::function<void()>)>;
  // Main thread: initialises libnotify with the application's name.
  LibnotifyNotifier(const std::string& app_name, OnMain on_main);
  ~LibnotifyNotifier() override;

  Status show(const desktop::Notification& n) override;
  bool renders_body_markup() override;
  Status set_action_listener(std::function<void(const desktop::NotificationAction&)> listener) override;

 private:
  struct Shown {
    int32_t id;
    NotifyNotification* notification;
  };
  static void on_default_action(NotifyNotification* n, char* action, void* self);
  static void on_closed(NotifyNotification* n, void* self);
  void deliver_loop();

  OnMain on_main_;
  // Main thread only: the server's id -> ours and the notification.
  std::map<unsigned, Shown> shown_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::function<void(const desktop::NotificationAction&)> listener_;
  std::deque<desktop::NotificationAction> clicks_;
  bool stopping_ = false;
  std::thread deliverer_;
};

}  // namespace velmor::platform
