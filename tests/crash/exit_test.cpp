// A program that lets an exception escape after starting the client ends with the panic
// exit code, and its fatal report is out before it goes.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fake_crash_service/fake_crash_service.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace velmor::crash {
namespace {

using namespace std::chrono_literals;
using testing::fake::FakeCrashService;

struct Ended {
  std::optional<int> exit_code;  // none: killed by a signal, or still running at the bound
  std::chrono::steady_clock::duration took;
};

// Runs the probe and waits for it, at most `bound`; one left running is killed.
Ended run_probe(std::string dsn, const std::string& ca_pem, const std::string& where,
                std::chrono::milliseconds bound) {
  velmor::testing::TempDir dir;
  auto ca = dir / "ca.pem";
  velmor::testing::write_file(ca, ca_pem);
  std::string ca_path = ca.string();
  char* argv[] = {const_cast<char*>(CRASH_EXIT_PROBE), dsn.data(), ca_path.data(), const_cast<char*>(where.c_str()),
                  nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, CRASH_EXIT_PROBE, nullptr, nullptr, argv, environ) != 0) {
    ADD_FAILURE() << "cannot start the probe";
    return {};
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended = true;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ended = poll(&p, 1, static_cast<int>(bound.count())) == 1;
    close(pidfd);
  }
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  Ended e;
  e.took = std::chrono::steady_clock::now() - start;
  if (ended && WIFEXITED(status)) e.exit_code = WEXITSTATUS(status);
  return e;
}

TEST(CrashExit, AnUncaughtExceptionExitsWithThePanicCodeAfterItsFatalReport) {
  for (const char* where : {"main", "thread"}) {
    FakeCrashService service;
    Ended e = run_probe(service.dsn(), service.ca_pem(), where, 20s);
    EXPECT_EQ(e.exit_code, 101) << where;
    auto envelopes = service.envelopes();
    ASSERT_EQ(envelopes.size(), 1u) << where;
    nlohmann::json ev = envelopes[0].event();
    ASSERT_TRUE(ev.is_object()) << envelopes[0].raw;
    EXPECT_EQ(ev["level"], "fatal");
    EXPECT_EQ(ev["release"], "velmor@1.0.2");
    const auto& ex = ev["exception"]["values"][0];
    EXPECT_EQ(ex["type"], "std::runtime_error");
    EXPECT_EQ(ex["value"], std::string("probe failed ") + (where == std::string("main") ? "in main" : "on a thread"));
    EXPECT_EQ(ex["mechanism"]["handled"], false);
    EXPECT_EQ(envelopes[0].raw.find("probe-secret"), std::string::npos);
    EXPECT_EQ(ev["breadcrumbs"]["values"][0]["message"],
              "connecting to wss://sync.example/ws?token=\xE2\x80\xA6");
  }
}

TEST(CrashExit, AServiceThatNeverAnswersHoldsTheExitAtMostTheShutdownTimeOut) {
  FakeCrashService service({.silent = true});
  Ended e = run_probe(service.dsn(), service.ca_pem(), "main", 20s);
  EXPECT_EQ(e.exit_code, 101);
  EXPECT_LT(e.took, 2500ms);
  EXPECT_EQ(service.envelopes().size(), 1u);
}

TEST(CrashExit, WithNothingToSendTheExitCodeStillHolds) {
  Ended e = run_probe("https://00000000000000000000000000000000@o1.ingest.crash.velmor.invalid/4", "", "main", 20s);
  EXPECT_EQ(e.exit_code, 101);
}

}  // namespace
}  // namespace velmor::crash
