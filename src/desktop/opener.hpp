#pragma once
// Hands a URL or a path to the desktop's default handler. The call returns once the system
// has accepted or refused the request; it never names a program and never runs a shell
// string. May be called from any thread.
#include <string>

#include "runtime/result.hpp"

namespace velmor::desktop {

class Opener {
 public:
  virtual ~Opener() = default;
  // A failure is the system's reason as "{message} (os error {code})"
  // (mirror::os_error_text writes it from an errno value).
  virtual Status open(const std::string& target) = 0;
};

}  // namespace velmor::desktop
