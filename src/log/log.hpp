#pragma once
// The process-wide logging facade. One logger is installed once (log_forwarder::init_logging
// installs the environment logger of env_logger.hpp behind the forwarder); before
// that every record is dropped. Targets are "velmor" or "velmor::<module>" for the
// program's own records, and "glib" or "glib::<log domain>" for those of GLib and the
// libraries on it (glib_writer.hpp).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "error", "warn", ...

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Installs the process-wide logger; false (and `logger` destroyed) when one is set.
bool set_logger(std::unique_ptr<Logger> logger);
Logger* logger();

// Records above this level are dropped before they reach the logger.
void set_max_level(Level level);
Level max_level();

// True when a record of this level would reach the installed logger.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view m) { write(Level::Error, target, m); }
inline void warn(std::string_view target, std::string_view m) { write(Level::Warn, target, m); }
inline void info(std::string_view target, std::string_view m) { write(Level::Info, target, m); }
inline void debug(std::string_view target, std::string_view m) { write(Level::Debug, target, m); }
inline void trace(std::string_view target, std::string_view m) { write(Level::Trace, target, m); }

// Called with every record of level info or more severe written in the process, on the
// writing thread, whether or not a logger is installed or lets the record through (crash
// reports keep the recent ones as context). Null by default; an observer must not log.
using RecordObserver = void (*)(const Record& record);
void set_record_observer(RecordObserver observer);

// Test support: while alive, sees every record written in the process, of every level
// and target, whether or not a logger is installed.
class Capture {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string message;
  };
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Line> lines() const;
  bool contains(Level level, std::string_view message_part) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmor::log
