/*
 * Holds the process-wide logger in an atomic pointer that can be set only once, a global maximum
 * level checked before the logger, a registry of live Capture states, and a record observer. write
 * hands every record first to each Capture, then to the observer for Error through Info, and last
 * to the logger, when one is set and the level is within the maximum.
 */
#include "log/log.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace velmor::log {

struct Capture::State {
  mutable std::mutex mu;
  std::vector<Capture::Line> lines;
};

namespace {

std::atomic<Logger*> g_logger{nullptr};
// Starts at Off (0), so until set_max_level runs every record level (1 and up) lies above it and
// nothing reaches the logger.
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

std::mutex g_captures_mu;
std::vector<std::shared_ptr<Capture::State>>& captures() {
  static std::vector<std::shared_ptr<Capture::State>> v;
  return v;
}
// Lets write skip g_captures_mu while no Capture is alive.
std::atomic<int> g_capture_count{0};
std::atomic<RecordObserver> g_observer{nullptr};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
    case Level::Off: break;
  }
  return "off";
}

bool set_logger(std::unique_ptr<Logger> l) {
  Logger* expected = nullptr;
  Logger* raw = l.get();
  // On failure l still owns the logger and destroys it on return.
  if (!g_logger.compare_exchange_strong(expected, raw)) return false;
  l.release();  // owned by the facade for the rest of the process
  return true;
}

Logger* logger() { return g_logger.load(std::memory_order_acquire); }

void set_record_observer(RecordObserver observer) { g_observer.store(observer, std::memory_order_release); }

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level)); }
Level max_level() { return static_cast<Level>(g_max_level.load()); }

bool enabled(Level level, std::string_view target) {
  Logger* l = logger();
  if (!l || static_cast<int>(level) > g_max_level.load()) return false;
  return l->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (g_capture_count.load(std::memory_order_acquire) > 0) {
    std::lock_guard lk(g_captures_mu);
    for (auto& c : captures()) {
      // Holding g_captures_mu keeps each state registered while a line is appended; the per-state
      // lock guards against lines() and clear() running on another thread.
      std::lock_guard ck(c->mu);
      c->lines.push_back({level, std::string(target), std::string(message)});
    }
  }
  // Off (0) is excluded here because it compares below Info.
  if (level != Level::Off && level <= Level::Info) {
    if (RecordObserver o = g_observer.load(std::memory_order_acquire)) o(Record{level, target, message});
  }
  Logger* l = logger();
  if (!l || static_cast<int>(level) > g_max_level.load()) return;
  l->log(Record{level, target, message});
}

Capture::Capture() : state_(std::make_shared<State>()) {
  std::lock_guard lk(g_captures_mu);
  captures().push_back(state_);
  g_capture_count.fetch_add(1);
}

Capture::~Capture() {
  std::lock_guard lk(g_captures_mu);
  auto& v = captures();
  v.erase(std::remove(v.begin(), v.end(), state_), v.end());
  g_capture_count.fetch_sub(1);
}

std::vector<Capture::Line> Capture::lines() const {
  std::lock_guard lk(state_->mu);
  return state_->lines;
}

bool Capture::contains(Level level, std::string_view part) const {
  std::lock_guard lk(state_->mu);
  return std::any_of(state_->lines.begin(), state_->lines.end(), [&](const Line& l) {
    return l.level == level && l.message.find(part) != std::string::npos;
  });
}

void Capture::clear() {
  std::lock_guard lk(state_->mu);
  state_->lines.clear();
}

}  // namespace velmor::log
