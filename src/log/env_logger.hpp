#pragma once
// The environment logger: a level filter from VELMOR_LOG, a colour choice from
// VELMOR_LOG_STYLE, and one line per record on standard error.
//
// Filter syntax: comma-separated directives, each "level" (the default for every
// target), "target=level", or "target" alone (everything for that target). Levels are
// off, error, warn, info, debug and trace, in any letter case. A target directive covers
// the target and its "::" children; the longest matching target wins, and of two
// directives for the same target the later one. Malformed directives are ignored.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace velmor::log {

inline constexpr const char* kFilterEnv = "VELMOR_LOG";
inline constexpr const char* kStyleEnv = "VELMOR_LOG_STYLE";
inline constexpr std::string_view kDefaultFilter = "info";

std::optional<Level> parse_level(std::string_view text);

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

class Filter {
 public:
  static Filter parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive admits; Off without directives.
  Level max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // longest target first
};

enum class Style { Auto, Always, Never };
// "auto", "always" or "never"; anything else counts as "auto".
Style parse_style(std::string_view text);

class EnvLogger : public Logger {
 public:
  // Receives one finished line, newline included.
  using Writer = std::function<void(std::string_view line)>;

  EnvLogger(Filter filter, bool colour, Writer writer = stderr_writer());

  // VELMOR_LOG (default "info") and VELMOR_LOG_STYLE (colour only on a terminal when unset).
  static std::unique_ptr<EnvLogger> from_env();
  static Writer stderr_writer();

  bool enabled(Level level, std::string_view target) const override;
  void log(const Record& record) override;
  void flush() override {}

  const Filter& filter() const { return filter_; }

  // "[2026-12-15T04:00:00Z INFO  velmor::sync] message\n"
  static std::string format_line(const Record& record, std::chrono::system_clock::time_point at, bool colour);

 private:
  Filter filter_;
  bool colour_;
  std::mutex mu_;  // keeps lines from different threads whole and in order
  Writer writer_;
};

}  // namespace velmor::log
