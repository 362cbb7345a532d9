/*
 * Records how this process was started and starts it again. read_program_invocation resolves the
 * executable through /proc/self/exe and splits /proc/self/cmdline at NUL bytes. spawn_program
 * replays that path and argument list with posix_spawn, closing descriptors from 3 up and
 * resetting the signal mask and handlers.
 */
#include "platform/program_invocation.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace velmor::platform {

Result<ProgramInvocation> read_program_invocation() {
  std::error_code ec;
  ProgramInvocation inv;
  // /proc/self/exe is a link to the running image. Reading it now records the path it names at
  // this point.
  inv.program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err("the program file could not be found: " + ec.message());
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) return err("the program's arguments could not be read");
  size_t start = 0;
  // Each NUL ends an argument, so the final terminator adds no empty entry; e.g. "a\0b\0" gives
  // "a" and "b".
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    inv.args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  // An empty cmdline still yields an argv[0]: the program path.
  if (inv.args.empty()) inv.args.push_back(inv.program.string());
  return inv;
}

Result<int> spawn_program(const ProgramInvocation& inv) {
  // Copied because posix_spawn takes non-const char*. The copies keep those pointers valid until
  // the call returns.
  std::vector<std::string> args = inv.args;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The new process must not inherit our sockets, lock files or X connection.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Every signal gets its default disposition and none is blocked, whatever this process set up.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, inv.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error code instead of setting errno, so rc is what goes to strerror.
  if (rc != 0) return err(std::string("the program could not be restarted: ") + std::strerror(rc));
  return int(pid);
}

}  // namespace velmor::platform
