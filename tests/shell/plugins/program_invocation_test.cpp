#include "platform/program_invocation.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmor::platform {
namespace {

TEST(ProgramInvocation, ReadsThisProgramAndItsArguments) {
  auto inv = read_program_invocation();
  ASSERT_TRUE(inv) << inv.error();
  EXPECT_EQ(inv->program.filename(), "plugins_rules_tests");
  ASSERT_FALSE(inv->args.empty());
}

// The new image gets exactly the arguments and no descriptor of ours beyond 0-2.
TEST(ProgramInvocation, ExecRunsTheFileWithTheSameArgumentsAndNoInheritedDescriptors) {
  velmor::testing::TempDir dir;
  const std::string out = (dir / "out").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    (void)::open("/dev/null", O_RDONLY);  // no O_CLOEXEC: must not survive the exec
    ProgramInvocation inv{"/bin/sh", {"sh", "-c", "echo \"$1\" > \"$2\"; ls /proc/self/fd >> \"$2\"", "sh",
                                      "two words", out}};
    (void)exec_program(inv);
    ::_exit(99);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The shell's own listing descriptor (3) is the only one past the standard three.
  EXPECT_EQ(velmor::testing::read_file(out), "two words\n0\n1\n2\n3\n");
}

}  // namespace
}  // namespace velmor::platform
