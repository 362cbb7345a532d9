// GLib's records in the process's logger, in a child process per scenario
// (child_process.hpp): GLib takes one writer per process.
#include <glib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "log/env_logger.hpp"
#include "log/glib_writer.hpp"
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
using velmor::testing::RecordedEvent;
using velmor::testing::RecordingEventSink;
using velmor::testing::ScopedEnv;
using velmor::testing::TempDir;

// The line the logger writes for a record, less its time stamp.
std::string line_of(Level level, std::string_view target, std::string_view message) {
  // Formats without colour, matching the never style the children set, so the text can be found in
  // captured standard error.
  std::string line = log::EnvLogger::format_line({level, target, message}, std::chrono::system_clock::now(), false);
  // Drops everything up to the first space, the opening bracket and time stamp, leaving level,
  // target, message and newline.
  return line.substr(line.find(' ') + 1);
}

// `level` as bits, since a user-defined level is no value of GLogLevelFlags: it is only
// ever passed on, never held in a variable of that type.
void emit(const char* domain, unsigned level, bool structured, const char* message) {
  // Covers both GLib entry points: g_log_structured with a MESSAGE field and a printf format, and
  // plain g_log.
  if (structured)
    g_log_structured(domain, static_cast<GLogLevelFlags>(level), "MESSAGE", "%s", message);
  else
    g_log(domain, static_cast<GLogLevelFlags>(level), "%s", message);
}

// Keeps only kLogEvent payloads whose message equals the given text exactly. A payload without a
// message counts as empty.
std::vector<nlohmann::json> forwarded_with(const std::vector<RecordedEvent>& events, std::string_view message) {
  std::vector<nlohmann::json> out;
  for (const auto& e : events) {
    auto j = nlohmann::json::parse(e.payload);
    if (e.name == kLogEvent && j.value("message", "") == message) out.push_back(j);
  }
  return out;
}

// In a child: the logger installed with `directives` as its filter and no colour,
// standard error going to a file, and forwarding on to a fresh `Sink`.
template <class Sink = RecordingEventSink>
struct Installed {
  // These members are all built before the constructor body, so the temporary directory, both
  // environment variables and the stderr redirection are in place before init_logging runs.
  TempDir tmp;
  ScopedEnv filter;
  ScopedEnv style{log::kStyleEnv, "never"};
  StderrCapture err{tmp / "stderr"};
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  Installed(Checks& c, const char* directives) : filter(log::kFilterEnv, directives) {
    // A failed init is recorded as a failed check, and the scenario goes on.
    c.expect(init_logging().ok(), "init succeeds");
    enable_log_forwarding(sink);
  }
  // Standard error back in place, and what was written to it.
  std::string written() {
    // fd 2 is flushed and put back before reading, so the file holds everything written.
    err.restore();
    return err.text();
  }
};

TEST(GlibWriter, LevelsTargetsFilterAndForwarding) {
  in_child([](Checks& c) {
    // The directives set info by default, warn for glib and its domains, error for Velmor-Quiet
    // and debug for Velmor-Loud. Each glib::domain target is a child of glib.
    Installed<> in(c, "info,glib=warn,glib::Velmor-Quiet=error,glib::Velmor-Loud=debug");
    // init_logging has already installed the GLib writer, so a second install reports false.
    c.expect(!log::install_glib_writer(), "the writer is installed once only");
    // seen sees records the filter refuses as well, since every case below, written or not, must
    // reach the logger exactly once.
    log::Capture seen;

    struct Case {
      const char* domain;
      unsigned glib_level;
      bool structured;
      Level level;
      const char* target;
      bool on_stderr;
      bool forwarded;
      const char* message;
      const char* shown = nullptr;  // the message as logged, when it differs
    };
    // This is a user-defined level two bits above G_LOG_LEVEL_USER_SHIFT. Like MESSAGE and INFO,
    // it maps to Info, while CRITICAL maps to Error and DEBUG to Debug. A missing domain gives the
    // target glib alone.
    const unsigned user_level = 1u << (G_LOG_LEVEL_USER_SHIFT + 2);
    const Case cases[] = {
        {"Velmor-Test", G_LOG_LEVEL_CRITICAL, false, Level::Error, "glib::Velmor-Test", true, true, "a g_log critical"},
        {"Velmor-Test", G_LOG_LEVEL_WARNING, true, Level::Warn, "glib::Velmor-Test", true, true, "a structured warning"},
        {"Velmor-Test", G_LOG_LEVEL_MESSAGE, false, Level::Info, "glib::Velmor-Test", false, true, "a g_log message"},
        {"Velmor-Test", G_LOG_LEVEL_INFO, true, Level::Info, "glib::Velmor-Test", false, true, "a structured info"},
        {"Velmor-Test", user_level, false, Level::Info, "glib::Velmor-Test", false, true, "a user-defined level"},
        {"Velmor-Test", G_LOG_LEVEL_DEBUG, false, Level::Debug, "glib::Velmor-Test", false, false, "a kept-back debug"},
        {"Velmor-Loud", G_LOG_LEVEL_DEBUG, true, Level::Debug, "glib::Velmor-Loud", true, false, "a debug let through"},
        {"Velmor-Quiet", G_LOG_LEVEL_WARNING, false, Level::Warn, "glib::Velmor-Quiet", false, true, "a quiet warning"},
        {nullptr, G_LOG_LEVEL_WARNING, true, Level::Warn, "glib", true, true, "a record with no domain"},
        {"Velmor-Test", G_LOG_LEVEL_WARNING, false, Level::Warn, "glib::Velmor-Test", true, true,
         "could not load https://me:pw@h/p?token=s3cr3t", "could not load https://h/p?token=\xE2\x80\xA6"},
    };
    for (const auto& k : cases) emit(k.domain, k.glib_level, k.structured, k.message);

    const std::string out = in.written();
    const auto lines = seen.lines();
    const auto events = in.sink->events();
    for (const auto& k : cases) {
      const std::string shown = k.shown ? k.shown : k.message;
      size_t n = 0;
      for (const auto& l : lines) {
        if (l.message != shown) continue;
        ++n;
        c.expect(l.level == k.level && l.target == k.target,
                 shown + ": level " + std::string(log::level_name(l.level)) + ", target " + l.target);
      }
      c.expect(n == 1, shown + ": reached the logger " + std::to_string(n) + " times");
      // Once in our layout or not at all: never in GLib's own as well.
      c.expect(count_of(out, line_of(k.level, k.target, shown)) == (k.on_stderr ? 1u : 0u), shown + " on stderr:\n" + out);
      c.expect(count_of(out, shown) == (k.on_stderr ? 1u : 0u), shown + " written once at most:\n" + out);
      // Forwarding follows the level alone. The quiet warning is forwarded though not written, and
      // the let-through debug is written though not forwarded.
      auto sent = forwarded_with(events, shown);
      c.expect(sent.size() == (k.forwarded ? 1u : 0u), shown + ": forwarded " + std::to_string(sent.size()) + " times");
      if (!sent.empty()) {
        c.expect(sent[0]["level"] == log::level_name(k.level) && sent[0]["target"] == k.target, sent[0].dump());
      }
    }
    // Eight cases are forwarded, every one but the two debug records, and the original query value
    // must never reach standard error.
    c.expect(out.find("s3cr3t") == std::string::npos && events.size() == 8, "nothing else went out");
  });
}

// Four threads each emit 100 warnings, alternating structured and plain calls. Each must be
// forwarded once with a distinct message and written once as a whole line, not mixed with another.
TEST(GlibWriter, RecordsFromManyThreadsArriveOnceEach) {
  in_child([](Checks& c) {
    Installed<> in(c, "info");
    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string m = "thread " + std::to_string(t) + " record " + std::to_string(i);
          emit("Velmor-Threads", G_LOG_LEVEL_WARNING, i % 2 == 0, m.c_str());
        }
      });
    }
    for (auto& t : threads) t.join();

    const std::string out = in.written();
    const auto events = in.sink->events();
    std::set<std::string> sent;
    for (const auto& e : events) sent.insert(nlohmann::json::parse(e.payload).value("message", ""));
    c.expect(events.size() == kThreads * kEach && sent.size() == kThreads * kEach,
             "every record forwarded once, got " + std::to_string(events.size()));
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kEach; ++i) {
        const std::string m = "thread " + std::to_string(t) + " record " + std::to_string(i);
        c.expect(count_of(out, line_of(Level::Warn, "glib::Velmor-Threads", m)) == 1, m + " once and whole on stderr");
      }
    }
  });
}

// Logs through GLib while it delivers, as a page's engine may. Like the shell, it puts
// off a delivery asked for inside a GLib write until the write is over.
class NestingSink : public RecordingEventSink {
 public:
  // in_glib_writer is read before recording. Inside a GLib write, the nested warning is counted
  // for later; otherwise it is logged at once.
  void emit_all(std::string_view event, std::string payload) override {
    const bool in_glib = log::in_glib_writer();
    RecordingEventSink::emit_all(event, std::move(payload));
    if (in_glib)
      ++put_off_;
    else
      g_log("Velmor-Nested", G_LOG_LEVEL_WARNING, "%s", "logged while delivering");
  }
  // Runs the put-off deliveries, as the shell's loop does.
  void run_put_off() {
    // Runs inside a DeliveryScope. The test below expects records logged here to be written but
    // not forwarded.
    DeliveryScope scope;
    for (; put_off_ > 0; --put_off_) g_log("Velmor-Nested", G_LOG_LEVEL_WARNING, "%s", "logged while delivering");
  }

 private:
  int put_off_ = 0;
};

// The two GLib warnings are delivered inside GLib writes and put off, while delivering the velmor
// warning logs its nested warning at once. run_put_off then logs two more. That makes three
// forwarded records and three nested lines, none of them forwarded.
TEST(GlibWriter, ARecordLoggedWhileDeliveringOneIsWrittenNotForwarded) {
  in_child([](Checks& c) {
    Installed<NestingSink> in(c, "info");
    c.expect(!log::in_glib_writer(), "not writing a GLib record");
    g_log("Velmor-Test", G_LOG_LEVEL_WARNING, "%s", "a glib record");
    g_log_structured("Velmor-Test", G_LOG_LEVEL_WARNING, "MESSAGE", "%s", "a structured glib record");
    log::warn("velmor", "a velmor record");
    in.sink->run_put_off();

    const std::string out = in.written();
    auto events = in.sink->events();
    c.expect(events.size() == 3, "only the three outer records forwarded, got " + std::to_string(events.size()));
    c.expect(count_of(out, line_of(Level::Warn, "glib::Velmor-Test", "a glib record")) == 1, out);
    c.expect(count_of(out, line_of(Level::Warn, "velmor", "a velmor record")) == 1, out);
    c.expect(count_of(out, line_of(Level::Warn, "glib::Velmor-Nested", "logged while delivering")) == 3,
             "each nested record written:\n" + out);
  });
}

// Each scenario must end the process, so it runs in a forked child with core files off. The child
// has to die by a signal after writing its line once in the logger's layout, and never print still
// running.
TEST(GlibWriter, FatalRecordsEndTheProcessAfterTheirLine) {
  struct Case {
    const char* what;
    bool fatal_warnings;  // as with G_DEBUG=fatal-warnings
    unsigned glib_level;
    bool structured;
    Level level;
  };
  const Case cases[] = {
      {"a g_log error", false, G_LOG_LEVEL_ERROR, false, Level::Error},
      {"a structured error", false, G_LOG_LEVEL_ERROR, true, Level::Error},
      {"a structured warning flagged fatal", false, G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL, true,
       Level::Warn},
      {"a structured warning, warnings fatal", true, G_LOG_LEVEL_WARNING, true, Level::Warn},
      {"a g_log critical, criticals fatal", true, G_LOG_LEVEL_CRITICAL, false, Level::Error},
  };
  TempDir tmp;
  // Set in the parent before each fork, so every child inherits the filter and the no-colour
  // style.
  ScopedEnv filter(log::kFilterEnv, "info");
  ScopedEnv style(log::kStyleEnv, "never");
  int i = 0;
  for (const auto& k : cases) {
    const auto file = tmp / ("stderr-" + std::to_string(i++));
    const int status = log_test::forked_status([&] {
      StderrCapture err(file);
      // Makes warnings and criticals always fatal in this child, the cases marked fatal_warnings.
      if (k.fatal_warnings) g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL));
      // If init fails, the child returns and exits 0, which fails the signal check.
      if (!init_logging().ok()) return;
      emit("Velmor-Fatal", k.glib_level, k.structured, k.what);
      std::fputs("still running\n", stderr);
    });
    const std::string out = velmor::testing::read_file(file);
    EXPECT_TRUE(WIFSIGNALED(status)) << k.what << ": status " << status << "\n" << out;
    EXPECT_EQ(count_of(out, line_of(k.level, "glib::Velmor-Fatal", k.what)), 1u) << k.what << ":\n" << out;
    EXPECT_EQ(count_of(out, k.what), 1u) << k.what << ":\n" << out;
    EXPECT_EQ(out.find("still running"), std::string::npos) << k.what;
  }
}

}  // namespace
}  // namespace velmor::log_forwarder
