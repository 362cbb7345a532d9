#include "platform/program_invocation.hpp"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace velmor::platform {

Result<ProgramInvocation> read_program_invocation() {
  std::error_code ec;
  ProgramInvocation inv;
  inv.program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err("the program file could not be found: " + ec.message());
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) return err("the program's arguments could not be read");
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    inv.args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  if (inv.args.empty()) inv.args.push_back(inv.program.string());
  return inv;
}

Status exec_program(const ProgramInvocation& inv) {
  std::vector<char*> argv;
  std::vector<std::string> args = inv.args;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new image must not inherit our sockets, lock files or X connection.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    return err(std::string("the program could not be restarted: ") + std::strerror(errno));
  ::execv(inv.program.c_str(), argv.data());
  return err(std::string("the program could not be restarted: ") + std::strerror(errno));
}

}  // namespace velmor::platform
