#include "runtime/select.hpp"
#include "runtime/resume.hpp"

#include <algorithm>
#include <mutex>
#include <random>
#include <stdexcept>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmor::rt {

struct Waker::Impl final : detail::Parking::Spot {
  ~Impl() {
    if (parking) parking->remove(this);
  }
  detail::Resume evict() override {
    std::lock_guard lock(m);
    return std::move(handler);
  }

  // Marks the waker woken and takes the handler, if it was not woken before.
  detail::Resume take() {
    std::lock_guard lock(m);
    if (woken) return {};
    woken = true;
    return std::move(handler);
  }

  std::mutex m;
  bool woken = false;
  detail::Resume handler;
  std::shared_ptr<detail::Parking> parking;  // under m; set before the handler is stored
  std::atomic<bool> finished{false};
};

Waker::Waker() : impl_(std::make_unique<Impl>()) {}
Waker::~Waker() = default;

void Waker::wake() {
  // The waiter resumes on its own executor, never inside the waker's caller.
  std::shared_ptr<detail::Parking> parking;
  detail::Resume h;
  {
    std::lock_guard lock(impl_->m);
    if (impl_->woken) return;
    parking = impl_->parking;
    // Not waited for on a runtime's worker (or not yet): nothing to guard.
    if (!parking) {
      impl_->woken = true;
      h = std::move(impl_->handler);
    }
  }
  if (!parking) return h.post();
  // Once the runtime has ended its executor may be gone: the handler stays parked, and the
  // runtime's end destroys it.
  parking->gate().pass([this] { impl_->take().post(); });
}

bool Waker::woken() const {
  std::lock_guard lock(impl_->m);
  return impl_->woken;
}

void Waker::finish() { impl_->finished.store(true, std::memory_order_release); }
bool Waker::finished() const { return impl_->finished.load(std::memory_order_acquire); }

Task<void> Waker::wait() {
  Impl* impl = impl_.get();
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [impl](auto handler) {
        // Registered before the handler is stored: until then nobody can resume the
        // waiting task, so `impl` is alive here.
        if (auto p = detail::current_parking()) {
          bool first = false;
          {
            std::lock_guard lock(impl->m);
            first = !impl->parking;
            if (first) impl->parking = p;
          }
          if (first) p->add(impl);
        }
        std::unique_lock lock(impl->m);
        if (impl->woken) {
          lock.unlock();
          detail::Resume(std::move(handler)).post();
          return;
        }
        impl->handler = detail::Resume(std::move(handler));
      },
      boost::asio::use_awaitable);
}

void WakerList::add(std::shared_ptr<Waker> waker) {
  std::erase_if(wakers_, [](const std::shared_ptr<Waker>& w) { return w->finished(); });
  wakers_.push_back(std::move(waker));
}

std::vector<std::shared_ptr<Waker>> WakerList::take() { return std::exchange(wakers_, {}); }

void WakerList::wake_all(std::vector<std::shared_ptr<Waker>> wakers) {
  for (auto& w : wakers) w->wake();
}

namespace {

std::size_t random_start(std::size_t n) {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

std::optional<std::size_t> first_ready(std::span<Source* const> sources, std::size_t start) {
  for (std::size_t i = 0; i < sources.size(); ++i) {
    std::size_t idx = (start + i) % sources.size();
    if (sources[idx]->ready()) return idx;
  }
  return std::nullopt;
}

}  // namespace

Task<std::size_t> select_among(std::span<Source* const> sources) {
  if (sources.empty()) throw std::invalid_argument("select needs a source");
  for (;;) {
    const std::size_t start = random_start(sources.size());
    if (auto idx = first_ready(sources, start)) co_return *idx;

    auto waker = std::make_shared<Waker>();
    std::optional<Clock::time_point> due;
    for (Source* s : sources) {
      s->watch(waker);
      if (auto d = s->deadline()) due = due ? std::min(*due, *d) : *d;
    }
    // A change between the first look and watch() has woken nobody: look again.
    if (auto idx = first_ready(sources, start)) {
      waker->finish();
      co_return *idx;
    }

    std::optional<boost::asio::steady_timer> timer;
    if (due) {
      timer.emplace(co_await boost::asio::this_coro::executor, *due);
      timer->async_wait([waker](const boost::system::error_code&) { waker->wake(); });
    }
    co_await waker->wait();
    waker->finish();
  }
}

Task<void> wait_ready(Source& source) {
  Source* one[1] = {&source};
  co_await select_among(std::span<Source* const>(one, 1));
}

}  // namespace velmor::rt
