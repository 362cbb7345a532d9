/*
 * Names each kind for error texts, widens numbers to double and compares values.
 */
#include "json/value.hpp"

namespace velmor::json {

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "a boolean";
    case Kind::Unsigned: return "an unsigned integer";
    case Kind::Negative: return "a negative integer";
    case Kind::Float: return "a floating-point number";
    case Kind::String: return "a string";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
  }
  return "a value";
}

double Value::as_double() const {
  switch (kind()) {
    // Large integers may round; a non-number reaches std::get and throws std::bad_variant_access.
    case Kind::Unsigned: return static_cast<double>(as_unsigned());
    case Kind::Negative: return static_cast<double>(as_negative());
    default: return as_float();
  }
}

// An Unsigned 1 never equals a Float 1.0, since the variant compares alternatives first.
bool operator==(const Value& a, const Value& b) { return a.integral_ == b.integral_ && a.v_ == b.v_; }

}  // namespace velmor::json
