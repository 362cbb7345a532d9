#pragma once
// A JSON value as the strict reader builds it: numbers keep their written form
// (non-negative integer, negative integer, or a number with fraction or exponent),
// objects keep their entries in text order, and every value remembers where it ended
// in the text so that a later check can point at it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velmor::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

// "null", "a boolean", "an unsigned integer", ... for error texts.
const char* kind_name(Kind kind);

class Value {
 public:
  Value() = default;
  static Value null();
  static Value boolean(bool b);
  static Value unsigned_integer(std::uint64_t u);
  // A negative integer literal (also "-0").
  static Value negative_integer(std::int64_t i);
  // `integral_literal`: written without fraction or exponent, but beyond 64 bits.
  static Value floating(double d, bool integral_literal = false);
  static Value string(std::string s);
  static Value array();
  static Value array(Array a);
  static Value object();
  static Value object(Object o);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is(Kind k) const { return kind() == k; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_negative() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  // True for a Float that was written as an integer too large for 64 bits.
  bool integral_literal() const { return integral_; }
  // Any number as a double (integers converted).
  double as_double() const;

  std::string& as_string() { return std::get<std::string>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Object& as_object() { return std::get<Object>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }

  // Offset in the read text just past the value.
  std::size_t end() const { return end_; }
  void set_end(std::size_t end) { end_ = end; }

  // Structural equality (the end offsets are not compared).
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Tag {};
  template <class T>
  Value(Tag, T&& x) : v_(std::forward<T>(x)) {}

  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
  bool integral_ = false;
  std::size_t end_ = 0;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined here, where Member is complete.
inline Value Value::null() { return Value(); }
inline Value Value::boolean(bool b) { return Value(Tag{}, b); }
inline Value Value::unsigned_integer(std::uint64_t u) { return Value(Tag{}, u); }
inline Value Value::negative_integer(std::int64_t i) { return Value(Tag{}, i); }
inline Value Value::floating(double d, bool integral_literal) {
  Value v(Tag{}, d);
  v.integral_ = integral_literal;
  return v;
}
inline Value Value::string(std::string s) { return Value(Tag{}, std::move(s)); }
inline Value Value::array() { return Value(Tag{}, Array()); }
inline Value Value::object() { return Value(Tag{}, Object()); }
inline Value Value::array(Array a) { return Value(Tag{}, std::move(a)); }
inline Value Value::object(Object o) { return Value(Tag{}, std::move(o)); }

}  // namespace velmor::json
