#pragma once
// Punycode (RFC 3492), for the A-labels of internationalised domain names.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::url::detail {

// Without the "xn--" prefix. Fails when the output would pass `max_out` bytes,
// which also keeps the work linear in the input.
std::optional<std::string> punycode_encode(std::u32string_view in, std::size_t max_out);
// Fails on a digit that is not one, an overflow, or a code point that is ASCII,
// a surrogate or above U+10FFFF.
std::optional<std::u32string> punycode_decode(std::string_view in);

}  // namespace velmor::url::detail
