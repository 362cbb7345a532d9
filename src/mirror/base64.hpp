#pragma once
// Base64 of file content, as the commands accept it and the outbox stores it decoded:
// standard alphabet, canonical "=" padding required, no whitespace, and a last symbol
// whose unused low bits are zero.
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace velmor::mirror {

std::string base64_encode(std::string_view bytes);
// The same text appended to `out`, written in place: a file's content is megabytes.
void base64_append(std::string& out, std::string_view bytes);

// The fault texts: "Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid last symbol {}, offset {}.", "Invalid padding".
Result<std::string> base64_decode(std::string_view text);

}  // namespace velmor::mirror
