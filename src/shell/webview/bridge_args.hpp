#pragma once
// The arguments of a bridge call as the page's relay sends them: JSON text. Arguments
// nested deeper than kMaxArgsDepth are refused before anything walks them, so no
// recursive reading, copying or writing of a page's value can run out of stack.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace velmor::shell {

// Arrays and objects, the outermost counting as 1.
inline constexpr std::size_t kMaxArgsDepth = 512;

// True when no array or object in the JSON text lies deeper than `max_depth`; one pass,
// brackets inside strings not counted. Says nothing of whether the text is valid JSON.
bool nesting_within(std::string_view text, std::size_t max_depth);

// The arguments as a JSON value; text that does not parse gives an empty object.
Result<nlohmann::json> parse_bridge_args(std::string_view text);

}  // namespace velmor::shell
