#pragma once
// Which targets the page may hand to the desktop's URL handler: a mail or phone address,
// or an http(s) URL, each starting with a word character, compared case-sensitively.
#include <string_view>

namespace velmor::shell::plugins {

bool shell_open_allowed(std::string_view target);

}  // namespace velmor::shell::plugins
