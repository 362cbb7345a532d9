#pragma once
// Managed state: at most one shared value per type, found by that type, behind one lock.
// A value once managed stays for the life of the registry.
#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmor::shell {

// What a correct build never meets: thrown, caught at the entry function, reported to
// the crash reporter and ending the process with 101.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The type's qualified name as written in the source, e.g. "velmor::desktop::DesktopState".
template <class T>
constexpr std::string_view type_path() {
  std::string_view f = __PRETTY_FUNCTION__;
  constexpr std::string_view key = "T = ";
  auto start = f.find(key) + key.size();
  auto end = f.find_first_of(";]", start);
  return f.substr(start, end - start);
}

class StateRegistry {
 public:
  // True when stored; false, leaving the first value, when T is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::string(type_path<T>()), std::move(value)).second;
  }

  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(type_path<T>());
    if (it == values_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  template <class T>
  std::shared_ptr<T> state() const {
    if (auto v = try_state<T>()) return v;
    throw Panic("state not managed for field: " + std::string(type_path<T>()) +
                "; call manage() with a value of this type before asking for it");
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::any, std::less<>> values_;
};

}  // namespace velmor::shell
