#include "shell/plugins/open_rule.hpp"

#include <regex>
#include <string>

namespace velmor::shell::plugins {

bool shell_open_allowed(std::string_view target) {
  static const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  // Control characters would reach the handler's command line as they are.
  for (unsigned char c : target)
    if (c < 0x20 || c == 0x7f) return false;
  return std::regex_search(std::string(target), rule);
}

}  // namespace velmor::shell::plugins
