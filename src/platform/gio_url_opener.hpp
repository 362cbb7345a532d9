#pragma once
// Hands a URL, or the path of something that exists, to the desktop's default handler for
// it through GIO. The handler gets the URL as one argument of its own command line; no
// shell and no command line of ours is ever involved.
#include <filesystem>
#include <string>

#include "runtime/result.hpp"

namespace velmor::platform {

// Returns once the handler was started or refused. A failure reads
// "{GIO's message} (os error {GIO's code})".
Status open_with_default_handler(const std::string& target);

// The file:// URI of a native path.
std::string file_uri(const std::filesystem::path& path);

}  // namespace velmor::platform
