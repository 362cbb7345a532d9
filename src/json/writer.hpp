#pragma once
// Compact JSON writing in a fixed key order, with the escapes of nlohmann's dump:
// '"' and '\\' get a backslash, \b \t \n \f \r their short forms, other characters
// below U+0020 "\u00xx" (lower-case hex), everything else as its UTF-8 bytes.
// Numbers: integers in decimal; doubles in the shortest form that reads back the same,
// a whole number with ".0", a value that is not finite as null.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace velmor::json {

class Writer {
 public:
  // `reserve`: the expected length of the text, so that it is written into one buffer.
  explicit Writer(std::size_t reserve = 128) { out_.reserve(reserve); }
  // The same, written into the memory of `buffer` (its text is dropped): one who writes many
  // large texts reuses one allocation rather than faulting in fresh pages for each.
  Writer(std::size_t reserve, std::string buffer) : out_(std::move(buffer)) {
    out_.clear();
    out_.reserve(reserve);
  }

  Writer& begin_object();
  Writer& end_object();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  // A string the caller knows needs no escape: printable ASCII without '"' or '\\'
  // (base64 text, for one). Copied as it is, without looking at each byte.
  Writer& plain_string(std::string_view s);
  Writer& unsigned_integer(std::uint64_t u);
  Writer& number(double d);
  Writer& boolean(bool b);
  Writer& null();

  // The text, or an error when a string was not valid UTF-8.
  Result<std::string> finish() &&;

 private:
  void separate();
  void write_escaped(std::string_view s);

  std::string out_;
  bool comma_ = false;
  std::string error_;
};

}  // namespace velmor::json
