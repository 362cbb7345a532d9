#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "crash/crash.hpp"
#include "fake_crash_service/fake_crash_service.hpp"
#include "log/log.hpp"

namespace velmor::crash {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::fake::Envelope;
using testing::fake::FakeCrashService;

constexpr auto kBound = 10s;

Guard start(const FakeCrashService& service) {
  Result<Guard> g = init({.dsn = service.dsn(), .extra_ca_pem = service.ca_pem()});
  EXPECT_TRUE(g) << (g ? "" : g.error());
  return std::move(g).value();
}

// Reports one exception and returns the envelope that carried it.
Envelope report_and_receive(const FakeCrashService& service, const std::string& what) {
  try {
    throw std::runtime_error(what);
  } catch (...) {
    report_exception(std::current_exception());
  }
  std::size_t before = service.envelopes().size();
  EXPECT_TRUE(service.wait_for(before + 1, kBound));
  return service.envelopes().back();
}

rt::Task<Result<commands::Json>> throwing_body(const commands::Taken&) {
  throw std::runtime_error("shader cache corrupt");
  co_return commands::Json(nullptr);
}
rt::Task<Result<commands::Json>> plain_body(const commands::Taken&) { co_return commands::Json(true); }

TEST(CrashClient, AnExceptionInATaskIsReportedOnceAndTheProcessGoesOn) {
  FakeCrashService service;
  Guard guard = start(service);
  ASSERT_TRUE(guard.sending());
  static const std::vector<commands::CommandEntry> table = {
      {"throws_inside", {}, &throwing_body},
      {"still_here", {}, &plain_body},
  };
  std::atomic<int> answers{0};
  std::vector<commands::Answer> got;
  std::mutex mu;
  {
    rt::Runtime runtime(rt::Runtime::Options{.workers = 2, .blocking_threads = 1});
    commands::Dispatcher d(runtime, std::make_shared<commands::ManagedState>(), table);
    for (const char* name : {"throws_inside", "still_here"}) {
      std::promise<void> answered;
      ASSERT_TRUE(d.invoke_dispatch({name, json::object(), [&](commands::Answer a) {
                                       answers.fetch_add(1);
                                       std::lock_guard lk(mu);
                                       got.push_back(std::move(a));
                                       answered.set_value();
                                     }}));
      ASSERT_EQ(answered.get_future().wait_for(kBound), std::future_status::ready) << name;
    }
    ASSERT_TRUE(guard.flush(kBound));
  }  // the runtime's workers are joined: no late second answer can follow
  EXPECT_EQ(answers.load(), 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].ok);
  EXPECT_EQ(got[0].text, "command throws_inside failed inside");
  EXPECT_TRUE(got[1].ok);

  std::vector<Envelope> all = service.envelopes();
  ASSERT_EQ(all.size(), 1u);
  const Envelope& e = all[0];
  EXPECT_TRUE(e.well_formed) << e.raw;
  EXPECT_EQ(e.path, "/api/42/envelope/");
  EXPECT_EQ(e.content_type, "application/x-sentry-envelope");
  ASSERT_TRUE(e.auth);
  EXPECT_NE(e.auth->find("sentry_key=0123456789abcdef0123456789abcdef"), std::string::npos);
  json ev = e.event();
  ASSERT_TRUE(ev.is_object()) << e.raw;
  EXPECT_EQ(ev["event_id"], e.header["event_id"]);
  EXPECT_EQ(ev["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(ev["release"], "velmor@1.0.2");
  EXPECT_EQ(ev["environment"], "vdesk-production");
  EXPECT_EQ(ev["level"], "error");
  const json& ex = ev["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "std::runtime_error");
  EXPECT_EQ(ex["value"], "shader cache corrupt");
  EXPECT_EQ(ex["mechanism"]["handled"], true);
  EXPECT_FALSE(ev["contexts"]["os"]["name"].get<std::string>().empty());
  EXPECT_FALSE(ev["contexts"]["os"]["kernel_version"].get<std::string>().empty());
  // The runtime's own error line about the failure is the last breadcrumb.
  const json& crumbs = ev["breadcrumbs"]["values"];
  ASSERT_FALSE(crumbs.empty());
  EXPECT_EQ(crumbs.back()["level"], "error");
  EXPECT_NE(crumbs.back()["message"].get<std::string>().find("shader cache corrupt"), std::string::npos);
}

TEST(CrashClient, UrlsInBreadcrumbsAndMessagesLeaveRedacted) {
  FakeCrashService service;
  Guard guard = start(service);
  log::info("velmor::sync", "connecting to wss://alice:hunter2@sync.example/ws?token=tok-123&v=2");
  log::warn("velmor::desktop", "open failed for https://cdn.example/a.png?X-Signature=sig-456#frag-789");
  Envelope e = report_and_receive(service, "fetch of https://bob:pw-000@api.example/x?token=tok-999 failed");
  for (const char* secret : {"hunter2", "alice", "tok-123", "sig-456", "frag-789", "pw-000", "tok-999"})
    EXPECT_EQ(e.raw.find(secret), std::string::npos) << secret;
  json ev = e.event();
  const json& crumbs = ev["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0]["message"], "connecting to wss://sync.example/ws?token=\xE2\x80\xA6&v=\xE2\x80\xA6");
  EXPECT_EQ(crumbs[0]["category"], "velmor::sync");
  EXPECT_EQ(crumbs[0]["level"], "info");
  EXPECT_EQ(crumbs[1]["message"], "open failed for https://cdn.example/a.png?X-Signature=\xE2\x80\xA6#\xE2\x80\xA6");
  EXPECT_EQ(crumbs[1]["level"], "warning");
  EXPECT_EQ(ev["exception"]["values"][0]["value"], "fetch of https://api.example/x?token=\xE2\x80\xA6 failed");
}

TEST(CrashClient, KeepsTheNewestHundredBreadcrumbsOfInfoAndAbove) {
  FakeCrashService service;
  Guard guard = start(service);
  for (int i = 0; i < 150; ++i) {
    log::info("velmor", "record " + std::to_string(i));
    log::debug("velmor", "debug " + std::to_string(i));
  }
  // Invalid UTF-8 in a record still gives a valid envelope.
  log::error("velmor", "bad \xFF byte");
  json ev = report_and_receive(service, "x").event();
  const json& crumbs = ev["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs[0]["message"], "record 51");
  EXPECT_EQ(crumbs[98]["message"], "record 149");
  EXPECT_EQ(crumbs[99]["level"], "error");
  for (const json& c : crumbs) EXPECT_EQ(c["message"].get<std::string>().find("debug"), std::string::npos);
}

bool has_thread_named(const std::string& name) {
  bool found = false;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string line;
      found = found || (std::getline(comm, line) && line == name);
    }
    closedir(d);
  }
  return found;
}

bool wait_until_no_thread_named(const std::string& name, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (has_thread_named(name)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(CrashClient, ReleasingTheGuardFlushesWithinTheTimeOutWhenTheServiceNeverAnswers) {
  // A short time-out, and a bound many times over it that a busy machine cannot reach; a
  // release that waited for the answer (the send time-out, 30 s) would pass it by far.
  constexpr auto kShutdownTimeOut = 250ms;
  FakeCrashService service({.silent = true});
  auto started = std::chrono::steady_clock::now();
  {
    Result<Guard> guard =
        init({.dsn = service.dsn(), .extra_ca_pem = service.ca_pem(), .shutdown_timeout = kShutdownTimeOut});
    ASSERT_TRUE(guard) << guard.error();
    try {
      throw std::logic_error("never answered");
    } catch (...) {
      report_exception(std::current_exception());
    }
    ASSERT_TRUE(service.wait_for(1, kBound));
    started = std::chrono::steady_clock::now();
  }
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 10 * kShutdownTimeOut);
  // Once released, nothing is reported and a new client may start.
  report_exception(std::make_exception_ptr(std::runtime_error("after release")));
  EXPECT_EQ(service.envelopes().size(), 1u);
  EXPECT_TRUE(init({.dsn = service.dsn(), .extra_ca_pem = service.ca_pem()}));
  // A sender left behind at the time-out ends by itself once its send is abandoned.
  EXPECT_TRUE(wait_until_no_thread_named("velmor-crash", kBound));
}

TEST(CrashClient, AServiceWhoseCertificateIsNotTrustedGetsNothing) {
  FakeCrashService service;
  Result<Guard> g = init({.dsn = service.dsn()});
  ASSERT_TRUE(g) << g.error();
  report_exception(std::make_exception_ptr(std::runtime_error("not for strangers")));
  // The attempt ends (refused in the handshake) well before the bound.
  ASSERT_TRUE(g->flush(kBound));
  EXPECT_TRUE(service.envelopes().empty());
}

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

TEST(CrashClient, AReservedInvalidDsnStartsNothingAndSendsNothing) {
  int threads = thread_count();
  Result<Guard> g = init({.dsn = "https://00000000000000000000000000000000@o1.ingest.crash.velmor.invalid/4"});
  ASSERT_TRUE(g) << g.error();
  EXPECT_FALSE(g->sending());
  EXPECT_EQ(thread_count(), threads);
  log::info("velmor", "https://u:p@h/?token=t");
  report_exception(std::make_exception_ptr(std::runtime_error("dropped")));
  EXPECT_TRUE(g->flush(0ms));
}

TEST(CrashClient, StartRefusesABadDsnAndASecondClient) {
  Result<Guard> bad = init({.dsn = "https://host/1"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid DSN: no public key");
  Result<Guard> first = init({.dsn = "https://k@h.invalid/1"});
  ASSERT_TRUE(first);
  Result<Guard> second = init({.dsn = "https://k@h.invalid/1"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "the crash reporter is already started");
}

}  // namespace
}  // namespace velmor::crash
