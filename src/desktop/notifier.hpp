#pragma once
// The desktop's notification service. show() returns once the service has accepted or
// refused the notification; the one action listener is called on a thread of the
// notifier's own, never the main thread, and may run while show() is called elsewhere.
// Every member may be called from any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "runtime/result.hpp"

namespace velmor::desktop {

struct Notification {
  int32_t id = 0;
  std::string title;  // plain text
  std::string body;   // as it is to be shown (escaped already when the service renders markup)
};

// What the user did with a shown notification.
struct NotificationAction {
  std::string action_id;             // "tap": the notification itself was clicked
  std::optional<std::string> input;  // a reply text, when the service offers one
  std::optional<int32_t> notification_id;  // absent when the service sent no data
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // A refusal is the service's own error text.
  virtual Status show(const Notification& n) = 0;
  // True when the service renders markup in the body (capability "body-markup").
  virtual bool renders_body_markup() = 0;
  // Replaces any listener registered before; an error when actions cannot be received.
  virtual Status set_action_listener(std::function<void(const NotificationAction&)> listener) = 0;
};

}  // namespace velmor::desktop
