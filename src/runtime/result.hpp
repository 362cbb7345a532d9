/*
 * Holds either a value or an error text. Result<T> keeps both in one variant, indexed by position;
 * Result<void> keeps only an optional error text, where no text means success. Err marks which
 * constructor applies, and err() builds one.
 */
#pragma once
// Errors are values: a fallible operation returns its value or an error text.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velmor {

// The error side of a Result: the system's own text.
struct Err {
  std::string text;
};

inline Err err(std::string text) { return Err{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Both constructors are implicit, so a function can return a T or err(...) directly. Picking the
  // alternative by index keeps the two sides apart even when T is std::string.
  Result(Err e) : v_(std::in_place_index<1>, std::move(e.text)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // std::get throws std::bad_variant_access when called on an error result; check ok() first.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_); }
  Err take_error() && { return Err{std::get<1>(std::move(v_))}; }

 private:
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err e) : e_(std::move(e.text)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Only valid when !ok(); the optional is empty on success.
  const std::string& error() const { return *e_; }
  Err take_error() && { return Err{std::move(*e_)}; }

 private:
  std::optional<std::string> e_;
};

using Status = Result<void>;

}  // namespace velmor
