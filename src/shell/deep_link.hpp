#pragma once
// The deep-link plug-in: the links the program was last opened with. A command line of
// exactly the program and one URL of a configured scheme makes that URL the one current
// link and, for a running instance, tells every view ("deep-link://new-url" with a
// one-element array). Anything else leaves the current links alone. The page reads them
// with "plugin:deep-link|get_current" (null when there are none).
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/event_sink.hpp"
#include "shell/application.hpp"

namespace velmor::shell {

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";
inline constexpr std::string_view kGetCurrentCommand = "plugin:deep-link|get_current";

class DeepLinks {
 public:
  explicit DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

  // The link `argv` names, made current; none when it names none.
  std::optional<std::string> take_command_line(const std::vector<std::string>& argv);
  // take_command_line, then the event when a link became current.
  void handle_cli_args(const std::vector<std::string>& argv, EventSink& events);
  std::vector<std::string> current() const;

 private:
  std::vector<std::string> schemes_;
  mutable std::mutex mu_;
  std::vector<std::string> current_;
};

// Answers the plug-in's commands; false for any other command.
bool answer_deep_link_command(Application& app, const InvokeRequest& request, const Responder& respond);

}  // namespace velmor::shell
