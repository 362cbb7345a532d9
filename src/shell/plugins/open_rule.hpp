#pragma once
// Which targets the page may hand to the desktop's URL handler: "mailto:", "tel:",
// "http://" or "https://" (case-sensitive), then one word character (ASCII letter, digit
// or "_"), then at least one more character that does not end a line. Control characters
// are refused anywhere. The test is one pass over the text, whatever its length.
#include <string_view>

namespace velmor::shell::plugins {

bool shell_open_allowed(std::string_view target);

}  // namespace velmor::shell::plugins
