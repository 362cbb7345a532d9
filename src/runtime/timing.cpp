/*
 * Implements the process-wide time scale, coroutine sleeps on an Asio steady timer, and Interval's
 * tick bookkeeping, where try_tick advances next_ and tick() waits on the interval as a select
 * source until a tick is due.
 */
#include "runtime/timing.hpp"

#include <atomic>
#include <cmath>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmor::rt {

namespace {
std::atomic<double> g_time_scale{1.0};
}

double time_scale() { return g_time_scale.load(std::memory_order_relaxed); }
void set_time_scale(double factor) { g_time_scale.store(factor, std::memory_order_relaxed); }

Clock::duration scaled(std::chrono::nanoseconds d) {
  const double v = static_cast<double>(d.count()) * time_scale();
  // Zero, negative and NaN products all give zero; for example, 2 s at scale 0.01 is 20 ms.
  if (!(v > 0)) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(std::llround(v))));
}

ScopedTimeScale::ScopedTimeScale(double factor) : previous_(time_scale()) { set_time_scale(factor); }
ScopedTimeScale::~ScopedTimeScale() { set_time_scale(previous_); }

Task<void> sleep(Clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Interval::Interval(Clock::duration period, MissedTick missed)
    : period_(period), missed_(missed), next_(Clock::now() + period) {
  if (period <= Clock::duration::zero()) throw std::invalid_argument("interval period must be positive");
}

bool Interval::try_tick() {
  const auto now = Clock::now();
  if (now < next_) return false;
  // With a 100 ms period, first due at 100 and taken at 350: burst moves next_ to 200, so the
  // ticks at 200 and 300 are also due at once; delay sets it to 450.
  if (missed_ == MissedTick::burst) {
    next_ += period_;
  } else {
    next_ = now + period_;
  }
  return true;
}

Task<void> Interval::tick() {
  while (!try_tick()) co_await wait_ready(*this);
}

}  // namespace velmor::rt
