// Installing the logger, in a child process per scenario (child_process.hpp).
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "log/env_logger.hpp"
#include "log/log.hpp"
#include "log_forwarder/log_forwarder.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_dir.hpp"

namespace velmor::log_forwarder {
namespace {
using log::Level;
using log_test::Checks;
using log_test::count_of;
using log_test::in_child;
using log_test::StderrCapture;
using velmor::testing::RecordingEventSink;
using velmor::testing::ScopedEnv;
using velmor::testing::TempDir;

// Each scenario runs in a child process because a logger can be installed only once per process,
// as the second init_logging call below shows.
TEST(InitLogging, DefaultFilterForwardingAndOnceOnly) {
  in_child([](Checks& c) {
    TempDir tmp;
    // Unsetting the filter variable leaves the default maximum level of info. The style "never"
    // keeps colour escapes out of the captured text.
    ScopedEnv filter(log::kFilterEnv, nullptr);
    ScopedEnv style(log::kStyleEnv, "never");
    // Stderr is written to a file under tmp until restore, so the text logged below can be read
    // back and matched.
    StderrCapture err(tmp / "stderr");

    c.expect(log::logger() == nullptr, "no logger before init");
    c.expect(init_logging().ok(), "first init succeeds");
    log::Logger* installed = log::logger();
    c.expect(installed != nullptr, "a logger is installed");
    c.expect(log::max_level() == Level::Info, "default maximum level is info");
    c.expect(!log::enabled(Level::Debug, "velmor::sync"), "debug is not enabled");

    // The default level drops the debug record. The warning passes, but it reaches only stderr
    // because no sink is registered yet.
    log::debug("velmor::sync", "[sync] a debug record");
    log::warn("velmor::sync", "[sync] an early warning");

    auto first = std::make_shared<RecordingEventSink>();
    // Enabling forwarding logs an info record of its own, and that record reaches stderr but not
    // the sink being registered.
    enable_log_forwarding(first);
    c.expect(first->events().empty(), "the forwarder's own record is not forwarded");

    log::info("velmor", "[start] after forwarding");
    auto second = std::make_shared<RecordingEventSink>();
    // A second enable neither replaces the first sink nor logs the enable message again, as the
    // second sink's empty list and the count of one below require.
    enable_log_forwarding(second);
    log::error("velmor::sync", "[sync] lost store");

    auto events = first->events();
    // The two forwarded records are the info logged after the first enable and the error logged
    // after the second. Each payload is JSON text holding the message and the level.
    c.expect(events.size() == 2, "two records forwarded, got " + std::to_string(events.size()));
    if (events.size() == 2) {
      c.expect(events[0].payload.find("\"[start] after forwarding\"") != std::string::npos, events[0].payload);
      c.expect(events[1].payload.find("\"level\":\"error\"") != std::string::npos, events[1].payload);
    }
    c.expect(second->events().empty(), "the second handle is never used");

    // A repeated init reports failure and leaves both the installed logger and its maximum level
    // unchanged.
    auto again = init_logging();
    c.expect(!again.ok(), "second init fails");
    c.expect(log::logger() == installed, "the installed logger stays");
    c.expect(log::max_level() == Level::Info, "the maximum level stays");

    err.restore();
    std::string out = err.text();
    c.expect(out.find("a debug record") == std::string::npos, "debug kept off stderr:\n" + out);
    c.expect(out.find("WARN  velmor::sync] [sync] an early warning\n") != std::string::npos, "early warning on stderr:\n" + out);
    c.expect(count_of(out, "INFO  velmor::log_forwarder] [log-forwarder] frontend log forwarding enabled\n") == 1,
             "enable logged exactly once:\n" + out);
    c.expect(out.find("\x1b[") == std::string::npos, "no colour with style never");
  });
}

TEST(InitLogging, FilterAndStyleFromTheEnvironment) {
  in_child([](Checks& c) {
    TempDir tmp;
    // A global warn directive plus a debug directive for velmor::sync raise the maximum level to
    // debug, the more verbose of the two.
    ScopedEnv filter(log::kFilterEnv, "warn,velmor::sync=debug");
    ScopedEnv style(log::kStyleEnv, "always");
    StderrCapture err(tmp / "stderr");

    c.expect(init_logging().ok(), "init succeeds");
    c.expect(log::max_level() == Level::Debug, "maximum level is debug");
    auto sink = std::make_shared<RecordingEventSink>();
    enable_log_forwarding(sink);

    log::debug("velmor::sync", "[sync] debug line");
    log::trace("velmor::sync", "[sync] trace line");
    log::info("velmor::watcher", "[watcher] info line");

    // The sink and stderr filter separately: the watcher's info is forwarded though stderr drops
    // it under the global warn, while the sync debug line reaches stderr but not the sink.
    auto events = sink->events();
    c.expect(events.size() == 1 && events[0].payload.find("[watcher] info line") != std::string::npos,
             "only the watcher's info record is forwarded");
    err.restore();
    std::string out = err.text();
    c.expect(out.find("[sync] debug line") != std::string::npos, "debug of velmor::sync on stderr:\n" + out);
    c.expect(out.find("trace line") == std::string::npos, "trace dropped:\n" + out);
    c.expect(out.find("[watcher] info line") == std::string::npos, "watcher info kept off stderr:\n" + out);
    c.expect(out.find("frontend log forwarding enabled") == std::string::npos, "info of the forwarder filtered out");
    // With style always, an ANSI colour sequence comes before the level name.
    c.expect(out.find("\x1b[34mDEBUG") != std::string::npos, "colour with style always:\n" + out);
  });
}

TEST(InitLogging, FilterOffWritesNothing) {
  in_child([](Checks& c) {
    TempDir tmp;
    // With the filter off the maximum level is off, so even an error reaches neither the sink nor
    // stderr, and the forwarder's own enable message is not written either.
    ScopedEnv filter(log::kFilterEnv, "off");
    StderrCapture err(tmp / "stderr");
    c.expect(init_logging().ok(), "init succeeds");
    c.expect(log::max_level() == Level::Off, "maximum level is off");
    auto sink = std::make_shared<RecordingEventSink>();
    enable_log_forwarding(sink);
    log::error("velmor", "[start] dropped");
    c.expect(sink->events().empty(), "nothing reaches the logger");
    err.restore();
    c.expect(err.text().empty(), "stderr stays empty:\n" + err.text());
  });
}

}  // namespace
}  // namespace velmor::log_forwarder
