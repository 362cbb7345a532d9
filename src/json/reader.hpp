#pragma once
// Strict JSON reading: RFC 8259 syntax only (no comments, no byte order mark, nothing
// after the value but white space), a nesting limit, optional refusal of duplicate keys,
// and numbers that keep their written form. Errors name the line and column.
#include <cstddef>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "runtime/result.hpp"

namespace velmor::json {

struct ReadOptions {
  // Duplicate keys in any object fail the text unless allowed; when allowed, every
  // entry is kept in order and the caller decides.
  bool allow_duplicate_keys = false;
  // Arrays and objects nested deeper than this (the outermost counts as 1) fail.
  std::size_t max_depth = 127;
  // String literals whose raw text is at least this long are decoded in one pass of
  // their own instead of character by character; tests lower it to cover every string.
  std::size_t fast_string_min = 64;
};

Result<Value> read(std::string_view text, const ReadOptions& options = {});

struct Position {
  std::size_t line;    // from 1
  std::size_t column;  // bytes into the line, from 1 (0 just after a line feed)
};
// Where the reader stands after reading text[0, offset).
Position position_at(std::string_view text, std::size_t offset);
// "{what} at line {L}, column {C}".
std::string error_at(std::string_view text, std::size_t offset, std::string_view what);

// A short, valid UTF-8 excerpt of `s` for an error text: at most `max` bytes from its
// start, "..." appended when cut, invalid sequences replaced by U+FFFD.
std::string excerpt(std::string_view s, std::size_t max = 40);

}  // namespace velmor::json
