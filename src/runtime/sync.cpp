#include <deque>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/cancel.hpp"
#include "runtime/resume.hpp"

namespace velmor::rt {

// ---- AsyncMutex ----

struct AsyncMutex::Impl {
  std::mutex m;
  bool locked = false;
  std::deque<detail::Resume> waiters;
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
  if (auto g = try_lock()) co_return std::move(*g);
  Impl* impl = impl_.get();
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [impl](auto handler) {
        std::unique_lock lock(impl->m);
        if (!impl->locked) {
          impl->locked = true;
          lock.unlock();
          detail::Resume(std::move(handler)).post();
          return;
        }
        impl->waiters.emplace_back(std::move(handler));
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
  std::unique_lock lock(impl_->m);
  if (impl_->waiters.empty()) {
    impl_->locked = false;
    return;
  }
  auto next = std::move(impl_->waiters.front());
  impl_->waiters.pop_front();
  lock.unlock();
  next.post();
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
    alive = s_->receiver_alive;
    if (s_->state == CancelState::pending) s_->state = CancelState::fired;
    wake = s_->wakers.take();
  }
  WakerList::wake_all(std::move(wake));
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
    s_->receiver_alive = false;
    dropped = s_->wakers.take();
  }
  s_.reset();
}

CancelState CancelReceiver::state() const {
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
    waker->wake();
    return;
  }
  std::lock_guard lock(s_->m);
  s_->wakers.add(waker);
}

}  // namespace velmor::rt
