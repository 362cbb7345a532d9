#pragma once
// A stand-in for the desktop's file manager on a test's private session bus: owns
// org.freedesktop.FileManager1 and records every ShowItems call.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;

namespace velmor::testing {

class FakeFileManager {
 public:
  enum class Mode {
    answer,  // replies with success
    fail,    // replies with org.freedesktop.DBus.Error.Failed
    silent,  // never replies, as a hung file manager
  };

  struct ShowItemsCall {
    std::vector<std::string> uris;
    std::string startup_id;
  };

  // Connects to the bus at `bus_address` and owns the name before returning.
  explicit FakeFileManager(const std::string& bus_address, Mode mode = Mode::answer);
  ~FakeFileManager();
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

  std::vector<ShowItemsCall> calls();
  // True once at least `n` calls have arrived.
  bool wait_for_calls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Called on the service thread.
  void record(ShowItemsCall call);
  void hold(GDBusMethodInvocation* invocation);
  Mode mode() const { return mode_; }

 private:
  void run();
  void shutdown();

  Mode mode_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<ShowItemsCall> calls_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  unsigned registration_ = 0;
  std::vector<GDBusMethodInvocation*> unanswered_;
  std::thread thread_;
};

}  // namespace velmor::testing
