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

// Starts `invocation` as a new process with this environment, the standard descriptors
// and none of the others, default signal handling and an empty signal mask; answers its pid.
Result<int> spawn_program(const ProgramInvocation& invocation);

}  // namespace velmor::platform
