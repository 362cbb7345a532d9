#pragma once
// The installed logger: the environment logger, plus forwarding of error, warn and
// info records to the web client as "velmor://log" once forwarding is switched on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "runtime/event_sink.hpp"
#include "runtime/result.hpp"

namespace velmor::log_forwarder {

inline constexpr std::string_view kLogEvent = "velmor://log";
inline constexpr std::string_view kTarget = "velmor::log_forwarder";  // 21 bytes

struct ForwardedLogRecord {
  std::string level;  // "error", "warn" or "info"
  std::string target;
  std::string message;
  std::uint64_t ts_ms = 0;
};

// {"level":..,"target":..,"message":..,"ts_ms":..} in this key order.
void serialize_log_record(nlohmann::ordered_json& out, const ForwardedLogRecord& record);

struct SerializedEvent {
  std::string event;
  std::string body;  // compact JSON
};
Result<SerializedEvent> serialize_log_event(std::string_view event, const ForwardedLogRecord& record);

// Whole milliseconds since 1970; 0 for a clock before that.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);

// A once-only cell for the handle events go out through: the first value offered is
// kept for good, and reads take no lock.
class ForwardingHandle {
 public:
  ForwardingHandle() = default;
  ~ForwardingHandle();
  ForwardingHandle(const ForwardingHandle&) = delete;
  ForwardingHandle& operator=(const ForwardingHandle&) = delete;

  // True when this call stored the handle.
  bool set(std::shared_ptr<EventSink> sink);
  // The stored handle, or null.
  EventSink* get() const;

 private:
  std::atomic<std::shared_ptr<EventSink>*> cell_{nullptr};
};

// The process's cell, filled by enable_log_forwarding.
ForwardingHandle& forwarding_app_handle();

class ForwardingLogger : public log::Logger {
 public:
  ForwardingLogger(std::unique_ptr<log::Logger> inner, const ForwardingHandle& handle = forwarding_app_handle());

  bool enabled(log::Level level, std::string_view target) const override;
  void log(const log::Record& record) override;
  void flush() override {}

 private:
  std::unique_ptr<log::Logger> inner_;
  const ForwardingHandle& handle_;
};

// Held by the shell while it hands an event to its pages: a record logged on this
// thread meanwhile is written to standard error only, so delivery never re-enters itself.
class DeliveryScope {
 public:
  DeliveryScope();
  ~DeliveryScope();
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;

 private:
  bool outer_;
};

// Installs ForwardingLogger around the environment logger as the process's logger, sets
// the facade's maximum level and routes GLib's records into it (glib_writer.hpp). Fails,
// changing nothing, when a logger is installed.
Status init_logging();

// Switches forwarding on with the first handle given; later calls change nothing.
void enable_log_forwarding(std::shared_ptr<EventSink> app);

}  // namespace velmor::log_forwarder
