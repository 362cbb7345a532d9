// desktop-leak-check: runs a test program and fails when any process it started outlives
// it. The check becomes the reaper of the program's orphans, so what it counts is exactly
// what the program left behind, never a developer's own X server or bus.
//
//   desktop-leak-check [--expect-exit N] [--kill-when NAME [--signal N]] -- PROGRAM ARGS...
//
// With --kill-when, the program is sent the signal (SIGKILL unless told) as soon as a
// process called NAME runs among its descendants, as a crash or a killed test would end.
// Exit 0 when nothing is left (and the program exited as expected), 1 when something is
// (it is killed then) or the program exited otherwise, 2 on bad use.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Proc {
  pid_t ppid = 0;
  std::string name;
  char state = '?';
};

std::map<pid_t, Proc> all_processes() {
  std::map<pid_t, Proc> procs;
  DIR* d = ::opendir("/proc");
  if (!d) return procs;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Proc p;
    p.name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    rest >> p.state >> p.ppid;
    procs[static_cast<pid_t>(pid)] = p;
  }
  ::closedir(d);
  return procs;
}

// Every live (not yet reaped) process below this one.
std::map<pid_t, Proc> descendants() {
  auto procs = all_processes();
  std::map<pid_t, Proc> found;
  std::set<pid_t> frontier{::getpid()};
  while (!frontier.empty()) {
    std::set<pid_t> next;
    for (const auto& [pid, p] : procs)
      if (frontier.count(p.ppid) && !found.count(pid)) {
        found[pid] = p;
        next.insert(pid);
      }
    frontier = std::move(next);
  }
  return found;
}

void reap_all() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// `name` as the kernel keeps it: at most 15 bytes.
bool has_named(const std::map<pid_t, Proc>& procs, const std::string& name) {
  for (const auto& [pid, p] : procs)
    if (p.name == name.substr(0, 15) && p.state != 'Z') return true;
  return false;
}

std::map<pid_t, Proc> live(const std::map<pid_t, Proc>& procs) {
  std::map<pid_t, Proc> out;
  for (const auto& [pid, p] : procs)
    if (p.state != 'Z') out[pid] = p;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string kill_when;
  int kill_signal = SIGKILL;
  int expect_exit = -1;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--kill-when" && i + 1 < argc) {
      kill_when = argv[++i];
    } else if (a == "--expect-exit" && i + 1 < argc) {
      expect_exit = std::atoi(argv[++i]);
    } else if (a == "--signal" && i + 1 < argc) {
      kill_signal = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: desktop-leak-check [--expect-exit N] [--kill-when NAME [--signal N]] -- PROGRAM ARGS...\n");
      return 2;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "desktop-leak-check: no program given\n");
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("desktop-leak-check: PR_SET_CHILD_SUBREAPER");
    return 2;
  }

  std::fflush(nullptr);
  const pid_t program = ::fork();
  if (program < 0) {
    std::perror("desktop-leak-check: fork");
    return 2;
  }
  if (program == 0) {
    // A crash asked for on purpose writes no core file.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::execv(argv[i], argv + i);
    std::perror("desktop-leak-check: exec");
    std::_Exit(127);
  }

  int status = 0;
  bool ended = false;
  if (!kill_when.empty()) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    bool seen = false;
    while (!ended && std::chrono::steady_clock::now() < until) {
      if (::waitpid(program, &status, WNOHANG) == program) {
        ended = true;
        break;
      }
      if (has_named(descendants(), kill_when)) {
        seen = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (!ended) {
      if (!seen) std::fprintf(stderr, "desktop-leak-check: no %s came up; ending the program anyway\n", kill_when.c_str());
      ::kill(program, kill_signal);
    } else {
      std::fprintf(stderr, "desktop-leak-check: the program ended before any %s came up\n", kill_when.c_str());
    }
  }
  if (!ended) ::waitpid(program, &status, 0);
  if (WIFEXITED(status))
    std::fprintf(stderr, "desktop-leak-check: the program exited with %d\n", WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    std::fprintf(stderr, "desktop-leak-check: the program ended by signal %d\n", WTERMSIG(status));

  // What dies with the program dies within moments; a generous bound for a loaded machine.
  std::map<pid_t, Proc> left;
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    reap_all();
    left = live(descendants());
    if (left.empty() || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(20ms);
  }
  const bool exited_as_expected = expect_exit < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == expect_exit);
  if (!exited_as_expected) std::fprintf(stderr, "desktop-leak-check: expected the program to exit with %d\n", expect_exit);
  if (left.empty()) {
    std::fprintf(stderr, "desktop-leak-check: nothing left running\n");
    return exited_as_expected ? 0 : 1;
  }
  for (const auto& [pid, p] : left) {
    std::fprintf(stderr, "desktop-leak-check: left running: %d %s\n", static_cast<int>(pid), p.name.c_str());
    ::kill(pid, SIGKILL);
  }
  // Reap what was killed, so that the check itself leaves nothing behind.
  const auto reap_until = std::chrono::steady_clock::now() + 10s;
  while (!live(descendants()).empty() && std::chrono::steady_clock::now() < reap_until) {
    reap_all();
    std::this_thread::sleep_for(20ms);
  }
  reap_all();
  return 1;
}
