/*
 * Parses filter directives into a list sorted by target length, so the first directive whose
 * target covers a record's target is the most specific one, and it decides whether the record
 * passes. EnvLogger checks each record against that filter, formats it as one line with optional
 * colour, and hands the line to its writer under a mutex. from_env builds the filter and the
 * colour choice from environment variables, and stderr_writer supplies the default writer.
 */
#include "log/env_logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "runtime/ascii.hpp"

namespace velmor::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An empty directive covers every target; otherwise the target must equal the directive or go on
// with "::" after it, so "velmor" covers "velmor" and "velmor::sync" but not "velmorx".
bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

const char* level_label(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    // Labels are padded to five characters so the targets after them line up.
    case Level::Warn: return "WARN ";
    case Level::Info: return "INFO ";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF  ";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[36m";
    case Level::Off: break;
  }
  return "";
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  // Off is tried too, so "off" parses as a level; the spelling from level_name is compared without
  // regard to letter case.
  for (Level l : {Level::Off, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    if (ascii_iequals(text, level_name(l))) return l;
  }
  return std::nullopt;
}

Filter Filter::parse(std::string_view directives) {
  Filter f;
  auto add = [&](std::string target, Level level) {
    auto& d = f.directives_;
    // Drops any earlier directive for the same target, so the later one wins.
    d.erase(std::remove_if(d.begin(), d.end(), [&](const Directive& x) { return x.target == target; }), d.end());
    d.push_back({std::move(target), level});
  };
  while (!directives.empty()) {
    size_t comma = directives.find(',');
    std::string_view part = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is a default level when it names one, and otherwise a target enabled up to
      // Trace.
      if (auto level = parse_level(part))
        add("", *level);
      else
        add(std::string(part), Level::Trace);
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    std::string_view value = trim(part.substr(eq + 1));
    auto level = parse_level(value);
    // A directive with no target or an unknown level is skipped without affecting the rest.
    if (target.empty() || !level || value.find('=') != std::string_view::npos) continue;
    add(std::string(target), *level);
  }
  // Longest target first; two distinct targets of one length can never both cover one target, so
  // their order among themselves does not matter.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

// With "info,velmor::sync=trace", Debug from "velmor::sync::db" passes (4 <= 5), while Debug from
// "velmor::ui" falls to the empty target and fails (4 > 3); a record no directive covers never
// passes.
bool Filter::enabled(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  for (const auto& d : directives_) {
    if (covers(d.target, target)) return static_cast<int>(level) <= static_cast<int>(d.level);
  }
  return false;
}

Level Filter::max_level() const {
  Level max = Level::Off;
  for (const auto& d : directives_)
    if (static_cast<int>(d.level) > static_cast<int>(max)) max = d.level;
  return max;
}

Style parse_style(std::string_view text) {
  // Matched with letter case, unlike level names.
  if (text == "always") return Style::Always;
  if (text == "never") return Style::Never;
  return Style::Auto;
}

EnvLogger::EnvLogger(Filter filter, bool colour, Writer writer)
    : filter_(std::move(filter)), colour_(colour), writer_(std::move(writer)) {}

EnvLogger::Writer EnvLogger::stderr_writer() {
  return [](std::string_view line) {
    // One write per line, so lines of other writers to the same descriptor stay whole.
    while (!line.empty()) {
      // Retries after EINTR and after a partial write; any other failure or a zero-byte write
      // drops the rest of the line.
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

std::unique_ptr<EnvLogger> EnvLogger::from_env() {
  const char* directives = std::getenv(kFilterEnv);
  Filter filter = Filter::parse(directives ? std::string_view(directives) : kDefaultFilter);
  Style style = Style::Auto;
  if (const char* s = std::getenv(kStyleEnv)) style = parse_style(s);
  bool colour = style == Style::Always;
  if (style == Style::Auto) {
    const char* term = std::getenv("TERM");
    // With no style set, colour needs standard error to be a terminal whose TERM is not "dumb".
    colour = ::isatty(STDERR_FILENO) == 1 && !(term && std::string_view(term) == "dumb");
  }
  return std::make_unique<EnvLogger>(std::move(filter), colour);
}

bool EnvLogger::enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }

void EnvLogger::log(const Record& record) {
  if (!filter_.enabled(record.level, record.target)) return;
  // The line is formatted before the lock is taken, so only the writer call is serialized.
  std::string line = format_line(record, std::chrono::system_clock::now(), colour_);
  std::lock_guard lk(mu_);
  writer_(line);
}

std::string EnvLogger::format_line(const Record& record, std::chrono::system_clock::time_point at, bool colour) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(at));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);

  std::string line;
  line.reserve(record.message.size() + record.target.size() + 48);
  // With colour off, dim and reset are empty, so the same appends give plain text; only the
  // brackets are dimmed, and the level label gets its own colour sequence.
  const char* dim = colour ? "\x1b[2m" : "";
  const char* reset = colour ? "\x1b[0m" : "";
  line += dim;
  line += '[';
  line += reset;
  line += stamp;
  line += ' ';
  if (colour) line += level_colour(record.level);
  line += level_label(record.level);
  line += reset;
  line += ' ';
  line += record.target;
  line += dim;
  line += ']';
  line += reset;
  line += ' ';
  line += record.message;
  line += '\n';
  return line;
}

}  // namespace velmor::log
