#pragma once
// Durations, sleeps and timers.
//
// Modules write their durations at the product's values and pass them through
// `scaled()`; tests shrink every such duration at once with a `ScopedTimeScale`.
#include <chrono>
#include <optional>

#include "runtime/select.hpp"

namespace velmor::rt {

// The process-wide factor applied by `scaled()`; 1.0 unless a test changes it.
double time_scale();
void set_time_scale(double factor);

// `d` times the time scale (at least 0). Any std::chrono duration converts implicitly.
Clock::duration scaled(std::chrono::nanoseconds d);

// Sets the time scale for its lifetime and restores the previous one after.
class ScopedTimeScale {
 public:
  explicit ScopedTimeScale(double factor);
  ~ScopedTimeScale();
  ScopedTimeScale(const ScopedTimeScale&) = delete;
  ScopedTimeScale& operator=(const ScopedTimeScale&) = delete;

 private:
  double previous_;
};

// Suspends the calling task for `d` (not scaled: callers scale what they pass).
Task<void> sleep(Clock::duration d);

// A fixed instant as a select source: ready once the clock has reached it. Used to race
// a sleep against other sources (`select(cancel, Deadline(backoff))`).
class Deadline final : public Source {
 public:
  explicit Deadline(Clock::duration from_now) : at_(Clock::now() + from_now) {}
  explicit Deadline(Clock::time_point at) : at_(at) {}

  Clock::time_point at() const { return at_; }

  bool ready() override { return Clock::now() >= at_; }
  void watch(const std::shared_ptr<Waker>&) override {}
  std::optional<Clock::time_point> deadline() override { return at_; }

 private:
  Clock::time_point at_;
};

// What a ticker does with ticks missed while its owner was busy.
enum class MissedTick {
  // Every tick stays due at start + k * period; the missed ones come one per take until
  // the ticker has caught up.
  burst,
  // The next tick is one period after the late one was taken; missed ticks are dropped.
  delay,
};

// A periodic timer. The first tick is due one period after construction. Owned and used
// by one task (not thread-safe).
class Interval final : public Source {
 public:
  explicit Interval(Clock::duration period, MissedTick missed = MissedTick::burst);

  Clock::duration period() const { return period_; }
  Clock::time_point next() const { return next_; }

  // Takes the due tick and returns true; false (nothing changed) when none is due.
  bool try_tick();
  // Waits for the next tick and takes it.
  Task<void> tick();

  bool ready() override { return Clock::now() >= next_; }
  void watch(const std::shared_ptr<Waker>&) override {}
  std::optional<Clock::time_point> deadline() override { return next_; }

 private:
  Clock::duration period_;
  MissedTick missed_;
  Clock::time_point next_;
};

}  // namespace velmor::rt
