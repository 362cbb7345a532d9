#pragma once
// The program file and the arguments this process was started with, read once at start.
// A restart must use the path read then: after an update replaced the file, the kernel's
// link to the running image names the old, deleted file.
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace velmor::platform {

struct ProgramInvocation {
  std::filesystem::path program;
  std::vector<std::string> args;  // argv, the program's own name first
};

Result<ProgramInvocation> read_program_invocation();

// Replaces this process with `invocation` (every descriptor but 0-2 closed on the way);
// returns only on failure.
Status exec_program(const ProgramInvocation& invocation);

}  // namespace velmor::platform
