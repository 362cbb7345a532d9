#include "shell/plugins/open_rule.hpp"

#include <array>

namespace velmor::shell::plugins {

namespace {

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// What "." of the rule's pattern does not match, on bytes.
bool ends_line(char c) { return c == '\n' || c == '\r'; }

constexpr std::array<std::string_view, 4> kSchemes = {"mailto:", "tel:", "http://", "https://"};

}  // namespace

bool shell_open_allowed(std::string_view target) {
  // Control characters would reach the handler's command line as they are.
  for (unsigned char c : target)
    if (c < 0x20 || c == 0x7f) return false;
  // The pattern "^(scheme\w+).+" asks no more than one word character and one more
  // character after the scheme: "\w+" can give back all but its first.
  for (std::string_view scheme : kSchemes) {
    if (!target.starts_with(scheme)) continue;
    const std::string_view rest = target.substr(scheme.size());
    if (rest.size() >= 2 && is_word(rest[0]) && !ends_line(rest[1])) return true;
  }
  return false;
}

}  // namespace velmor::shell::plugins
