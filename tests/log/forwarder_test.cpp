#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "log/env_logger.hpp"
#include "log_forwarder/log_forwarder.hpp"
#include "support/recording_event_sink.hpp"

namespace velmor::log_forwarder {
namespace {
using log::Level;
using velmor::testing::RecordingEventSink;

// A ForwardingLogger with its own handle cell and a recorded "standard error", so each
// test starts from a fresh state without installing anything process-wide.
struct Rig {
  // Members are built in declaration order, so mu, stderr_lines, sink and handle exist before
  // logger takes handle and a writer that captures this.
  explicit Rig(const char* filter)
      : logger(std::make_unique<log::EnvLogger>(log::Filter::parse(filter), false,
                                                [this](std::string_view line) {
                                                  // The lock is needed because the many-threads test
                                                  // writes lines from four threads at once.
                                                  std::lock_guard lk(mu);
                                                  stderr_lines.emplace_back(line);
                                                }),
               handle) {}

  void log(Level level, std::string_view target, std::string_view message) { logger.log({level, target, message}); }
  size_t stderr_count() {
    std::lock_guard lk(mu);
    return stderr_lines.size();
  }

  std::mutex mu;
  std::vector<std::string> stderr_lines;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  ForwardingHandle handle;
  ForwardingLogger logger;
};

nlohmann::json body(const velmor::testing::RecordedEvent& e) { return nlohmann::json::parse(e.payload); }

// Under info, Debug and Trace are neither written nor forwarded. Each forwarded event carries a
// lowercase level text.
TEST(ForwardingLogger, ForwardsErrorWarnInfoWithTheirLevelTexts) {
  Rig rig("info");
  ASSERT_TRUE(rig.handle.set(rig.sink));
  rig.log(Level::Error, "velmor::sync", "[sync] e");
  rig.log(Level::Warn, "velmor::desktop", "[desktop] w");
  rig.log(Level::Info, "velmor", "[start] i");
  rig.log(Level::Debug, "velmor::sync", "[sync] d");  // neither written nor forwarded
  rig.log(Level::Trace, "velmor::sync", "[sync] t");

  auto events = rig.sink->events();
  ASSERT_EQ(events.size(), 3u);
  const char* levels[] = {"error", "warn", "info"};
  const char* targets[] = {"velmor::sync", "velmor::desktop", "velmor"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].name, "velmor://log");
    EXPECT_EQ(events[i].label, "");  // to every view
    EXPECT_EQ(body(events[i])["level"], levels[i]);
    EXPECT_EQ(body(events[i])["target"], targets[i]);
  }
  EXPECT_EQ(rig.stderr_count(), 3u);
}

// The filter admits Debug for velmor::sync and refuses Info for velmor::watcher, yet only the Info
// record is forwarded. Forwarding follows the level alone, while enabled still gives the filter's
// answer.
TEST(ForwardingLogger, ForwardsWhatReachesItWhateverTheFilterWrites) {
  Rig rig("warn,velmor::sync=debug");
  ASSERT_TRUE(rig.handle.set(rig.sink));
  rig.log(Level::Debug, "velmor::sync", "[sync] debug");
  EXPECT_EQ(rig.stderr_count(), 1u);
  EXPECT_TRUE(rig.sink->events().empty());

  rig.log(Level::Info, "velmor::watcher", "[watcher] info");
  EXPECT_EQ(rig.stderr_count(), 1u);
  ASSERT_EQ(rig.sink->events().size(), 1u);
  EXPECT_EQ(body(rig.sink->events()[0])["message"], "[watcher] info");
  EXPECT_FALSE(rig.logger.enabled(Level::Info, "velmor::watcher"));
  EXPECT_TRUE(rig.logger.enabled(Level::Debug, "velmor::sync"));
}

// Any target whose bytes start with velmor::log_forwarder is held back, including
// velmor::log_forwarderx. Shorter strings and the empty target are forwarded, and every case is
// still written once.
TEST(ForwardingLogger, OwnTargetPrefixIsHeldBack) {
  struct Case {
    const char* target;
    bool forwarded;
  } cases[] = {
      {"velmor::log_forwarder", false},
      {"velmor::log_forwarder::sub", false},
      {"velmor::log_forwarderx", false},  // a byte-wise prefix test
      {"velmor::log_forwarde", true},
      {"velmor::log", true},
      {"velmor", true},
      {"", true},
  };
  for (const auto& c : cases) {
    Rig rig("info");
    ASSERT_TRUE(rig.handle.set(rig.sink));
    rig.log(Level::Warn, c.target, "m");
    EXPECT_EQ(rig.sink->events().size(), c.forwarded ? 1u : 0u) << c.target;
    EXPECT_EQ(rig.stderr_count(), 1u) << c.target;
  }
}

// A record logged before set is written but not kept for later, so only the late one arrives.
TEST(ForwardingLogger, RecordsBeforeTheHandleAreNeverForwarded) {
  Rig rig("info");
  rig.log(Level::Warn, "velmor::sync", "[sync] early");
  EXPECT_EQ(rig.stderr_count(), 1u);
  ASSERT_TRUE(rig.handle.set(rig.sink));
  rig.log(Level::Warn, "velmor::sync", "[sync] late");
  auto events = rig.sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(body(events[0])["message"], "[sync] late");
}

// set returns false for a second sink and leaves the first in place.
TEST(ForwardingLogger, HandleCellKeepsItsFirstValue) {
  Rig rig("info");
  auto second = std::make_shared<RecordingEventSink>();
  EXPECT_TRUE(rig.handle.set(rig.sink));
  EXPECT_FALSE(rig.handle.set(second));
  rig.log(Level::Info, "velmor", "m");
  EXPECT_EQ(rig.sink->events().size(), 1u);
  EXPECT_TRUE(second->events().empty());
}

// The payload has no spaces and its keys come in the order level, target, message, ts_ms. ts_ms is
// a Unix time in milliseconds between the two readings. A 100000-byte message with quotes, control
// characters and non-ASCII text must decode back whole.
TEST(ForwardingLogger, PayloadIsCompactInKeyOrderAndMessageWhole) {
  Rig rig("info");
  ASSERT_TRUE(rig.handle.set(rig.sink));
  const auto before = unix_ms(std::chrono::system_clock::now());
  rig.log(Level::Info, "velmor::sync", "");
  std::string long_message(100000, 'x');
  long_message += "\"quoted\"\n\ttab \\ ü";
  rig.log(Level::Error, "velmor::sync", long_message);
  const auto after = unix_ms(std::chrono::system_clock::now());

  auto events = rig.sink->events();
  ASSERT_EQ(events.size(), 2u);
  nlohmann::ordered_json first = nlohmann::ordered_json::parse(events[0].payload);
  std::uint64_t ts = first["ts_ms"];
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  EXPECT_EQ(events[0].payload,
            "{\"level\":\"info\",\"target\":\"velmor::sync\",\"message\":\"\",\"ts_ms\":" + std::to_string(ts) + "}");
  EXPECT_EQ(body(events[1])["message"], long_message);
}

TEST(ForwardingLogger, RecordLoggedDuringDeliveryGoesToStderrOnly) {
  // A sink that logs through the same logger while it delivers, as the shell may.
  struct LoggingSink : EventSink {
    ForwardingLogger* logger = nullptr;
    std::vector<std::string> delivered;
    // Logging from inside emit_all re-enters the same logger while a delivery is still running.
    void emit_all(std::string_view, std::string payload) override {
      delivered.push_back(std::move(payload));
      logger->log({Level::Warn, "velmor::desktop", "[desktop] logged inside delivery"});
    }
    void emit_to(std::string_view, std::string_view, std::string) override {}
  };
  Rig rig("info");
  auto sink = std::make_shared<LoggingSink>();
  sink->logger = &rig.logger;
  ASSERT_TRUE(rig.handle.set(sink));

  rig.log(Level::Info, "velmor", "outer");
  ASSERT_EQ(sink->delivered.size(), 1u);
  EXPECT_NE(sink->delivered[0].find("outer"), std::string::npos);
  // There are two lines: the outer record first, then the one logged inside delivery, which is
  // written but not delivered.
  ASSERT_EQ(rig.stderr_count(), 2u);
  EXPECT_NE(rig.stderr_lines[1].find("logged inside delivery"), std::string::npos);

  // The guard is released afterwards: the next record is delivered again.
  rig.log(Level::Info, "velmor", "next");
  EXPECT_EQ(sink->delivered.size(), 2u);
}

// An exception from emit_all does not leave log. The sink stays set, so it is called for both
// records and both lines are written.
TEST(ForwardingLogger, ThrowingSinkIsDropped) {
  struct ThrowingSink : EventSink {
    int calls = 0;
    void emit_all(std::string_view, std::string) override {
      ++calls;
      throw std::runtime_error("view gone");
    }
    void emit_to(std::string_view, std::string_view, std::string) override {}
  };
  Rig rig("info");
  auto sink = std::make_shared<ThrowingSink>();
  ASSERT_TRUE(rig.handle.set(sink));
  EXPECT_NO_THROW(rig.log(Level::Warn, "velmor", "a"));
  EXPECT_NO_THROW(rig.log(Level::Warn, "velmor", "b"));
  EXPECT_EQ(sink->calls, 2);
  EXPECT_EQ(rig.stderr_count(), 2u);
}

// Four threads of 100 records each must give exactly 400 events and 400 lines.
TEST(ForwardingLogger, ManyThreadsLogAtOnce) {
  Rig rig("info");
  ASSERT_TRUE(rig.handle.set(rig.sink));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&rig, t] {
      for (int i = 0; i < 100; ++i) rig.log(Level::Info, "velmor::sync", std::to_string(t) + ":" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(rig.sink->events().size(), 400u);
  EXPECT_EQ(rig.stderr_count(), 400u);
}

// serialize_log_event yields the event name and the compact body, with the quotes in the message
// escaped.
TEST(LogPayload, SerializeAndClock) {
  ForwardedLogRecord r{"warn", "velmor::desktop", "[desktop] a \"b\"", 1765771200123};
  auto ev = serialize_log_event(kLogEvent, r);
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->event, "velmor://log");
  EXPECT_EQ(ev->body,
            "{\"level\":\"warn\",\"target\":\"velmor::desktop\",\"message\":\"[desktop] a \\\"b\\\"\",\"ts_ms\":1765771200123}");

  // Bytes that are not UTF-8 do not cost the record.
  r.message = "file \xff.gd";
  // The byte that is not UTF-8 comes out as the bytes shown, so the result is still ok.
  ev = serialize_log_event(kLogEvent, r);
  ASSERT_TRUE(ev.ok());
  EXPECT_NE(ev->body.find("file \xEF\xBF\xBD.gd"), std::string::npos) << ev->body;

  using namespace std::chrono;
  // unix_ms truncates to whole milliseconds and clamps times before the epoch. For example,
  // 1999999 ns gives 1, 2 s plus 5 ms gives 2005, and 1 ms before the epoch gives 0.
  EXPECT_EQ(unix_ms(system_clock::time_point{} + nanoseconds{1'999'999}), 1u);
  EXPECT_EQ(unix_ms(system_clock::time_point{} + seconds{2} + milliseconds{5}), 2005u);
  EXPECT_EQ(unix_ms(system_clock::time_point{} - milliseconds{1}), 0u);
}

}  // namespace
}  // namespace velmor::log_forwarder
