#pragma once
// Test equipment: an org.freedesktop.Notifications server on a session bus the test
// started. It advertises the capabilities it is given, records every Notify call and can
// send ActionInvoked and NotificationClosed as a real server does when the user acts.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainLoop GMainLoop;
typedef struct _GMainContext GMainContext;

namespace velmor::fake {

struct NotifyCall {
  std::uint32_t id = 0;  // the id this server gave it
  std::string app_name;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;  // key, label, key, label, ...
};

class FakeNotificationServer {
 public:
  FakeNotificationServer(const std::string& bus_address, std::vector<std::string> capabilities);
  ~FakeNotificationServer();
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  // True once the server owns its name on the bus.
  bool ready() const { return ready_; }
  std::vector<NotifyCall> calls() const;
  // The call with this index (0 is the first), waiting at most `bound` for it.
  std::optional<NotifyCall> wait_for_call(std::size_t index, std::chrono::milliseconds bound = std::chrono::seconds(20));

  void invoke_action(std::uint32_t id, const std::string& key);
  void close(std::uint32_t id, std::uint32_t reason = 2);

 private:
  void run(std::string address);
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, void* params,
                      void* invocation, void* self);

  std::vector<std::string> caps_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  bool ready_ = false;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool started_ = false;
  std::vector<NotifyCall> calls_;
  std::uint32_t next_id_ = 1;
  std::thread thread_;
};

}  // namespace velmor::fake
