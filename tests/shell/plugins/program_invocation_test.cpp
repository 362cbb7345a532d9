#include "platform/program_invocation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/temp_dir.hpp"

namespace velmor::platform {
namespace {

TEST(ProgramInvocation, ReadsThisProgramAndItsArguments) {
  auto inv = read_program_invocation();
  ASSERT_TRUE(inv) << inv.error();
  EXPECT_EQ(inv->program.filename(), "plugins_rules_tests");
  ASSERT_FALSE(inv->args.empty());
}

// The new process gets exactly the arguments, no descriptor of ours beyond 0-2, and
// neither the signals this thread blocks nor the ones this process ignores.
TEST(ProgramInvocation, SpawnRunsTheFileWithTheSameArgumentsAndNothingInheritedButTheStandardThree) {
  velmor::testing::TempDir dir;
  const std::string out = (dir / "out").string();
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC: must not reach the child
  ASSERT_GE(leaked, 3);
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &before);
  auto old_handler = ::signal(SIGUSR2, SIG_IGN);

  ProgramInvocation inv{"/bin/sh", {"sh", "-c",
                                    "echo \"$1\" > \"$2\"; ls /proc/self/fd >> \"$2\"; "
                                    "grep -E '^Sig(Blk|Ign)' /proc/self/status >> \"$2\"",
                                    "sh", "two words", out}};
  auto pid = spawn_program(inv);
  ::signal(SIGUSR2, old_handler);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(leaked);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_NE(*pid, ::getpid());
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The listing's own descriptor (3) is the only one past the standard three.
  const std::string text = velmor::testing::read_file(out);
  EXPECT_TRUE(text.starts_with("two words\n0\n1\n2\n3\nSigBlk:")) << text;
  auto mask = [&](const char* field) {
    const auto at = text.find(field);
    return at == std::string::npos ? ~0ULL : std::stoull(text.substr(at + std::strlen(field)), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk:\t") & (1ULL << (SIGUSR1 - 1)), 0U) << text;
  EXPECT_EQ(mask("SigIgn:\t") & (1ULL << (SIGUSR2 - 1)), 0U) << text;
}

TEST(ProgramInvocation, AProgramThatCannotBeStartedIsAnError) {
  auto pid = spawn_program({"/nonexistent/velmor", {"velmor"}});
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error(), "the program could not be restarted: No such file or directory");
}

}  // namespace
}  // namespace velmor::platform
