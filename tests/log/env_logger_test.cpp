/*
 * Checks Filter::parse and EnvLogger. Comma-separated directives, each a level or target=level,
 * decide per target whether a level is enabled, and also give the most verbose level allowed.
 * EnvLogger turns each admitted record into one line, which it passes to a writer callback.
 */
#include "log/env_logger.hpp"

#include <gtest/gtest.h>

namespace velmor::log {
namespace {
using namespace std::chrono;

// A bare level sets the default, and target=level covers the target and its children split at ::,
// so velmor::syncer is no child of velmor::sync. The longest matching target wins whatever the
// order, a repeated target takes its last level, and a target alone enables Trace. Levels match
// case-insensitively and spaces are trimmed. A directive with an unknown level or an empty target
// is dropped, and without a default directive other targets are off.
TEST(EnvFilter, DirectivesDecidePerTarget) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool want;
  } cases[] = {
      {"info", Level::Info, "velmor::sync", true},
      {"info", Level::Debug, "velmor::sync", false},
      {"info", Level::Error, "gtk", true},
      {"INFO", Level::Info, "velmor", true},
      {"warn,velmor::sync=debug", Level::Debug, "velmor::sync", true},
      {"warn,velmor::sync=debug", Level::Trace, "velmor::sync", false},
      {"warn,velmor::sync=debug", Level::Debug, "velmor::sync::wire", true},  // a child
      {"warn,velmor::sync=debug", Level::Debug, "velmor::syncer", false},     // not a child
      {"warn,velmor::sync=debug", Level::Info, "velmor::watcher", false},
      {"warn,velmor::sync=debug", Level::Warn, "velmor::watcher", true},
      {"velmor::watcher=trace", Level::Trace, "velmor::watcher", true},
      {"velmor::watcher=trace", Level::Error, "velmor::sync", false},  // no default directive
      {"velmor::watcher", Level::Trace, "velmor::watcher", true},      // target alone: everything
      {"off", Level::Error, "velmor", false},
      {"info,velmor=off", Level::Error, "velmor::sync", false},
      {"info,velmor=off,velmor::sync=warn", Level::Warn, "velmor::sync", true},  // most specific wins
      {"velmor::sync=warn,velmor=debug", Level::Debug, "velmor::sync", false},   // regardless of order
      {"velmor=debug,velmor=error", Level::Warn, "velmor", false},               // same target: later wins
      {" warn , velmor::sync = debug ", Level::Debug, "velmor::sync", true},
      {"warn,velmor::sync=loud", Level::Debug, "velmor::sync", false},  // bad level: directive ignored
      {"warn,=debug", Level::Debug, "velmor", false},
      {"", Level::Error, "velmor", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.directives).enabled(c.level, c.target), c.want)
        << "'" << c.directives << "' " << level_name(c.level) << " " << c.target;
  }
}

// max_level reports the most verbose level named anywhere, even when another directive turns a
// target off. For example, error,velmor=off gives Error, a bare target gives Trace, and empty text
// gives Off.
TEST(EnvFilter, MaxLevelIsTheMostVerboseDirective) {
  struct Case {
    const char* directives;
    Level want;
  } cases[] = {
      {"info", Level::Info},   {"warn,velmor::sync=debug", Level::Debug}, {"velmor::watcher=trace", Level::Trace},
      {"off", Level::Off},     {"", Level::Off},                          {"error,velmor=off", Level::Error},
      {"velmor", Level::Trace},
  };
  for (const auto& c : cases) EXPECT_EQ(Filter::parse(c.directives).max_level(), c.want) << c.directives;
}

// The callback gets one line per admitted record, with the level name padded to five characters,
// and enabled answers from the same filter.
TEST(EnvLogger, WritesOneLinePerAdmittedRecord) {
  std::vector<std::string> lines;
  EnvLogger logger(Filter::parse("warn,velmor::sync=debug"), false,
                   [&](std::string_view line) { lines.emplace_back(line); });
  logger.log({Level::Debug, "velmor::sync", "[sync] debug kept"});
  logger.log({Level::Info, "velmor::watcher", "[watcher] info dropped"});
  logger.log({Level::Warn, "velmor::watcher", "[watcher] warn kept"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("DEBUG velmor::sync] [sync] debug kept\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("WARN  velmor::watcher] [watcher] warn kept\n"), std::string::npos) << lines[1];
  EXPECT_TRUE(logger.enabled(Level::Debug, "velmor::sync"));
  EXPECT_FALSE(logger.enabled(Level::Info, "velmor::watcher"));
}

// The time is cut to whole seconds, so the 999 ms vanish, and ends in Z. Colour only adds escape
// sequences around the brackets and the level name. An empty message still leaves the space before
// it and the newline.
TEST(EnvLogger, LineLayoutWithAndWithoutColour) {
  const system_clock::time_point at = sys_days{year{2026} / December / 15} + hours{4} + milliseconds{999};
  Record r{Level::Info, "velmor::sync", "[sync] connected"};
  EXPECT_EQ(EnvLogger::format_line(r, at, false), "[2026-12-15T04:00:00Z INFO  velmor::sync] [sync] connected\n");
  EXPECT_EQ(EnvLogger::format_line(r, at, true),
            "\x1b[2m[\x1b[0m2026-12-15T04:00:00Z \x1b[32mINFO \x1b[0m velmor::sync\x1b[2m]\x1b[0m [sync] connected\n");
  EXPECT_EQ(EnvLogger::format_line({Level::Error, "velmor", ""}, at, false), "[2026-12-15T04:00:00Z ERROR velmor] \n");
}

// Any text other than always or never falls back to Auto.
TEST(EnvLogger, StyleValues) {
  EXPECT_EQ(parse_style("always"), Style::Always);
  EXPECT_EQ(parse_style("never"), Style::Never);
  EXPECT_EQ(parse_style("auto"), Style::Auto);
  EXPECT_EQ(parse_style("sometimes"), Style::Auto);
}

}  // namespace
}  // namespace velmor::log
