#pragma once
// One-shot cancel signal without a value.
//
// The sender fires it once, or is dropped without firing; the receiver can tell the two
// apart but loops treat both as "stop" (`is_cancelled()`). Either end may live on any
// thread.
#include <memory>
#include <utility>

#include "runtime/select.hpp"

namespace velmor::rt {

enum class CancelState {
  pending,         // neither fired nor dropped
  fired,           // the sender fired
  sender_dropped,  // the sender went away without firing
};

namespace detail {
struct CancelShared;
}

class CancelSender {
 public:
  CancelSender() = default;  // empty: fire() does nothing
  ~CancelSender();
  CancelSender(CancelSender&& other) noexcept;
  CancelSender& operator=(CancelSender&& other) noexcept;
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;

  // Fires the signal and gives up the sender (it becomes empty; dropping it later
  // changes nothing). False when the receiver is already gone or this sender is empty;
  // the signal counts as fired all the same.
  bool fire();
  // False once the receiver has been dropped (or for an empty sender).
  bool receiver_alive() const;

 private:
  friend std::pair<CancelSender, class CancelReceiver> make_cancel();
  explicit CancelSender(std::shared_ptr<detail::CancelShared> s) : s_(std::move(s)) {}
  void release();
  std::shared_ptr<detail::CancelShared> s_;
};

class CancelReceiver final : public Source {
 public:
  CancelReceiver() = default;  // empty: reads as sender_dropped
  ~CancelReceiver();
  CancelReceiver(CancelReceiver&& other) noexcept;
  CancelReceiver& operator=(CancelReceiver&& other) noexcept;
  CancelReceiver(const CancelReceiver&) = delete;
  CancelReceiver& operator=(const CancelReceiver&) = delete;

  // Without waiting.
  CancelState state() const;
  // Fired or sender dropped.
  bool is_cancelled() const { return state() != CancelState::pending; }
  // Completes when the signal fires or the sender is dropped; gives which of the two.
  Task<CancelState> wait();

  bool ready() override { return is_cancelled(); }
  void watch(const std::shared_ptr<Waker>& waker) override;

 private:
  friend std::pair<CancelSender, CancelReceiver> make_cancel();
  explicit CancelReceiver(std::shared_ptr<detail::CancelShared> s) : s_(std::move(s)) {}
  void release();
  std::shared_ptr<detail::CancelShared> s_;
};

std::pair<CancelSender, CancelReceiver> make_cancel();

}  // namespace velmor::rt
