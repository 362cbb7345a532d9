#pragma once
// One crash report as the service takes it: the event and the envelope that carries it.
// Every free text that goes in (exception text, breadcrumb messages) is written with the
// URLs in it redacted, so a token that reached a log line never leaves the machine.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace velmor::crash {

struct Breadcrumb {
  std::chrono::system_clock::time_point at;
  log::Level level;
  std::string category;  // the record's target
  std::string message;
};

struct ExceptionInfo {
  std::string type;
  std::string value;
  std::string mechanism;  // how it was caught: "task" or "terminate"
  bool handled = true;
};

// What the client adds to every event.
struct EventContext {
  std::string release;
  std::string environment;
  std::string os_name;  // "Debian GNU/Linux"
  std::string os_version;
  std::string kernel_version;
  std::string arch;
};

struct Event {
  std::string event_id;  // 32 lower-case hexadecimal digits
  std::chrono::system_clock::time_point at;
  bool fatal = false;
  ExceptionInfo exception;
  std::vector<Breadcrumb> breadcrumbs;
};

// The running system's OS details, for EventContext.
void fill_os_context(EventContext& ctx);

std::string new_event_id();

// The envelope body: its header line, the item header and the event's JSON.
std::string make_envelope(const Event& event, const EventContext& ctx);

// "std::runtime_error" for the exception `e` holds, and its what(); "unknown exception"
// for one that is no std::exception.
ExceptionInfo describe_exception(std::exception_ptr e);

}  // namespace velmor::crash
