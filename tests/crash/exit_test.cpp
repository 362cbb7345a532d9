// A program that lets an exception escape after starting the client ends with the panic
// exit code, and its fatal report is out before it goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  // From the end of the probe's input (after its first report reached the service) to the
  // end of the process; none when no report arrived.
  std::optional<std::chrono::steady_clock::duration> held;
};

struct ProbeRun {
  std::string where = "main";
  std::optional<std::chrono::milliseconds> shutdown_timeout = std::nullopt;
  // With a service, the probe's input ends once the service holds one report.
  const FakeCrashService* service = nullptr;
};

// Runs the probe and waits for it, at most `bound`; one left running is killed.
Ended run_probe(std::string dsn, const std::string& ca_pem, const ProbeRun& run, std::chrono::milliseconds bound) {
  velmor::testing::TempDir dir;
  auto ca = dir / "ca.pem";
  velmor::testing::write_file(ca, ca_pem);
  std::string ca_path = ca.string();
  std::string timeout = run.shutdown_timeout ? std::to_string(run.shutdown_timeout->count()) : "";
  std::vector<char*> argv = {const_cast<char*>(CRASH_EXIT_PROBE), dsn.data(), ca_path.data(),
                             const_cast<char*>(run.where.c_str())};
  if (run.shutdown_timeout) argv.push_back(timeout.data());
  argv.push_back(nullptr);
  const auto end_by = std::chrono::steady_clock::now() + bound;
  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe for the probe";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, CRASH_EXIT_PROBE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  if (spawned != 0) {
    close(input[1]);
    ADD_FAILURE() << "cannot start the probe";
    return {};
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  std::optional<std::chrono::steady_clock::time_point> reported;
  if (run.service && run.service->wait_for(1, bound)) reported = std::chrono::steady_clock::now();
  close(input[1]);
  bool ended = true;
  if (pidfd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_by - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    ended = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) == 1;
    close(pidfd);
  }
  const auto gone = std::chrono::steady_clock::now();
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  Ended e;
  if (reported) e.held = gone - *reported;
  if (ended && WIFEXITED(status)) e.exit_code = WEXITSTATUS(status);
  return e;
}

TEST(CrashExit, AnUncaughtExceptionExitsWithThePanicCodeAfterItsFatalReport) {
  for (const char* where : {"main", "thread"}) {
    FakeCrashService service;
    // Time enough to send on a busy machine; an answered report ends the wait at once.
    Ended e = run_probe(service.dsn(), service.ca_pem(), {.where = where, .shutdown_timeout = 15s}, 30s);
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
  // The service holds a first report and never answers it, so the fatal one waits behind
  // it. A short time-out, and a bound many times over it that a busy machine cannot reach:
  // an exit held until the answer (the send time-out, 30 s) would pass it by far.
  constexpr auto kShutdownTimeOut = 250ms;
  FakeCrashService service({.silent = true});
  Ended e = run_probe(service.dsn(), service.ca_pem(),
                      {.where = "after-a-report", .shutdown_timeout = kShutdownTimeOut, .service = &service}, 20s);
  EXPECT_EQ(e.exit_code, 101);
  ASSERT_TRUE(e.held);
  EXPECT_LT(*e.held, 10 * kShutdownTimeOut);
  EXPECT_EQ(service.envelopes().size(), 1u);
}

TEST(CrashExit, WithNothingToSendTheExitCodeStillHolds) {
  Ended e = run_probe("https://00000000000000000000000000000000@o1.ingest.crash.velmor.invalid/4", "", {}, 20s);
  EXPECT_EQ(e.exit_code, 101);
}

}  // namespace
}  // namespace velmor::crash
