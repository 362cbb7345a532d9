#pragma once
// Opens a URL, or a local path, with the desktop's default handler for its scheme through
// GIO: the text reaches the handler as one argument, never through a shell or a command
// line of our own. Returns once GIO has started the handler or refused.
#include <filesystem>
#include <string>

#include "runtime/result.hpp"

namespace velmor::platform {

class GioUrlOpener {
 public:
  // A failure reads "{message} (os error {code})" from GIO's error.
  Status open(const std::string& target);
};

// The file:// URI of a native path.
std::string file_uri(const std::filesystem::path& path);

}  // namespace velmor::platform
