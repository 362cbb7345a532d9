#pragma once
// Events to the web client. Subsystems emit through this interface so they build and
// test without a window; the shell implements it over its webviews.
#include <string>
#include <string_view>

namespace velmor {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // To every view (and every native listener). `payload_json` is compact JSON text.
  virtual void emit_all(std::string_view event, std::string payload_json) = 0;
  // To the window with this label only.
  virtual void emit_to(std::string_view label, std::string_view event, std::string payload_json) = 0;
};

}  // namespace velmor
