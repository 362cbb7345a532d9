#pragma once
// The platform's description of a failed file-system call, as the web client sees it:
// the system's message and the code, "No such file or directory (os error 2)".
#include <string>

namespace velmor::mirror {

std::string os_error_text(int code);

}  // namespace velmor::mirror
