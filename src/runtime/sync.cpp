/*
 * Implements an asynchronous mutex that hands ownership straight to its first waiter, and a
 * one-shot cancel signal shared by a sender and a receiver. lock() tries the lock, then parks a
 * MutexWaiter holding the coroutine's resume handler. unlock() pops the first waiter and posts its
 * handler while the mutex stays locked. The cancel pair share one CancelShared under its mutex:
 * the sender moves it from pending to fired or sender_dropped and wakes the watchers, and the
 * receiver reads that state and registers wakers.
 */
#include <list>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/cancel.hpp"
#include "runtime/resume.hpp"

namespace velmor::rt {

// ---- AsyncMutex ----

// Lock order: Impl::m, then the parking, then a waiter's own lock.
struct MutexWaiter final : detail::Parking::Spot {
  ~MutexWaiter() {
    // Unregisters from the parking it was added to, so the parking is never left pointing at a
    // destroyed waiter.
    if (parking) parking->remove(this);
  }
  // Both evict and take move the handler out under the waiter's own lock, so the two never move it
  // at the same time.
  detail::Resume evict() override {
    std::lock_guard lock(m);
    return std::move(handler);
  }
  detail::Resume take() {
    std::lock_guard lock(m);
    return std::move(handler);
  }

  std::mutex m;
  detail::Resume handler;
  std::shared_ptr<detail::Parking> parking;
};

struct AsyncMutex::Impl {
  std::mutex m;
  bool locked = false;
  std::list<MutexWaiter> waiters;  // stable addresses: the parking points at them
};

AsyncMutex::AsyncMutex() : impl_(std::make_unique<Impl>()) {}
AsyncMutex::~AsyncMutex() = default;

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(impl_->m);
  if (impl_->locked) return std::nullopt;
  impl_->locked = true;
  return Guard(this);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  // Fast path: no suspension when the mutex is free.
  if (auto g = try_lock()) co_return std::move(*g);
  Impl* impl = impl_.get();
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [impl](auto handler) {
        auto parking = detail::current_parking();
        // Rechecked under Impl::m because unlock() may have freed the mutex after try_lock failed;
        // in that case this coroutine takes it and resumes through a posted handler rather than
        // inline.
        std::unique_lock lock(impl->m);
        if (!impl->locked) {
          impl->locked = true;
          lock.unlock();
          detail::Resume(std::move(handler)).post();
          return;
        }
        // The handler is stored before Impl::m is released, so unlock() never finds a waiter
        // without one; the parking is joined while Impl::m is held, following the lock order.
        MutexWaiter& w = impl->waiters.emplace_back();
        w.handler = detail::Resume(std::move(handler));
        // Only a successful add is remembered, so the destructor removes only what was added.
        if (parking && parking->add(&w)) w.parking = std::move(parking);
      },
      boost::asio::use_awaitable);
  // Ownership was handed over by unlock(); the mutex never became free in between.
  co_return Guard(this);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(impl_->m);
  return impl_->waiters.size();
}

void AsyncMutex::unlock() {
  std::list<MutexWaiter> next;
  {
    std::lock_guard lock(impl_->m);
    // With no waiter the mutex becomes free; otherwise locked stays true and ownership passes to
    // the first waiter.
    if (impl_->waiters.empty()) {
      impl_->locked = false;
      return;
    }
    // The first waiter's node moves into a local list so its handler is taken and posted without
    // Impl::m held; the node and its parking entry go when next is destroyed at return.
    next.splice(next.begin(), impl_->waiters, impl_->waiters.begin());
  }
  next.front().take().post();
}

// ---- cancel signal ----

namespace detail {
struct CancelShared {
  std::mutex m;
  CancelState state = CancelState::pending;
  bool receiver_alive = true;
  WakerList wakers;
};
}  // namespace detail

std::pair<CancelSender, CancelReceiver> make_cancel() {
  auto s = std::make_shared<detail::CancelShared>();
  return {CancelSender(s), CancelReceiver(s)};
}

CancelSender::~CancelSender() { release(); }
CancelSender::CancelSender(CancelSender&& other) noexcept : s_(std::move(other.s_)) {}
CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
  if (this != &other) {
    release();
    s_ = std::move(other.s_);
  }
  return *this;
}

bool CancelSender::fire() {
  if (!s_) return false;
  bool alive;
  std::vector<std::shared_ptr<Waker>> wake;
  {
    std::lock_guard lock(s_->m);
    // Whether the receiver still existed is read under the lock; the state becomes fired only from
    // pending.
    alive = s_->receiver_alive;
    if (s_->state == CancelState::pending) s_->state = CancelState::fired;
    wake = s_->wakers.take();
  }
  // Wakers run after the lock is released, so one that reads the state does not block on s_->m.
  WakerList::wake_all(std::move(wake));
  // With the shared state dropped, a later fire() returns false and the destructor's release()
  // does nothing.
  s_.reset();
  return alive;
}

bool CancelSender::receiver_alive() const {
  if (!s_) return false;
  std::lock_guard lock(s_->m);
  return s_->receiver_alive;
}

void CancelSender::release() {
  if (!s_) return;
  std::vector<std::shared_ptr<Waker>> wake;
  {
    std::lock_guard lock(s_->m);
    // Only a still-pending state becomes sender_dropped.
    if (s_->state == CancelState::pending) s_->state = CancelState::sender_dropped;
    wake = s_->wakers.take();
  }
  WakerList::wake_all(std::move(wake));
  s_.reset();
}

CancelReceiver::~CancelReceiver() { release(); }
CancelReceiver::CancelReceiver(CancelReceiver&& other) noexcept : s_(std::move(other.s_)) {}
CancelReceiver& CancelReceiver::operator=(CancelReceiver&& other) noexcept {
  if (this != &other) {
    release();
    s_ = std::move(other.s_);
  }
  return *this;
}

void CancelReceiver::release() {
  if (!s_) return;
  std::vector<std::shared_ptr<Waker>> dropped;
  {
    std::lock_guard lock(s_->m);
    // Lets the sender see, through fire() and receiver_alive(), that nobody listens anymore; the
    // registered wakers are taken out of the list and released with the vector.
    s_->receiver_alive = false;
    dropped = s_->wakers.take();
  }
  s_.reset();
}

CancelState CancelReceiver::state() const {
  // A receiver without shared state, such as a moved-from one, reads as sender_dropped.
  if (!s_) return CancelState::sender_dropped;
  std::lock_guard lock(s_->m);
  return s_->state;
}

Task<CancelState> CancelReceiver::wait() {
  co_await wait_ready(*this);
  co_return state();
}

void CancelReceiver::watch(const std::shared_ptr<Waker>& waker) {
  if (!s_) {
    // Without shared state nothing can change any more, so the waker is woken at once.
    waker->wake();
    return;
  }
  std::lock_guard lock(s_->m);
  s_->wakers.add(waker);
}

}  // namespace velmor::rt
