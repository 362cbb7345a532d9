/*
 * Tests the one-shot cancel pair from make_cancel, where the sender can fire once and the receiver
 * reports pending, fired or sender_dropped. A table of actions on a fresh sender checks what the
 * receiver sees. Moving the sender into a local that ends inside the action is how a drop is
 * produced. Further tests check that the sender learns when the receiver is gone, and that an
 * awaited wait wakes when another thread fires or drops.
 */
#include "runtime/cancel.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/test_util.hpp"

namespace velmor::rt {
namespace {

TEST(Cancel, StatesSeenByTheReceiver) {
  struct Case {
    const char* name;
    void (*act)(CancelSender&);
    CancelState expected;
  };
  // A fire stays visible after a later drop, so "fired then dropped" still expects fired.
  const Case cases[] = {
      {"pending", [](CancelSender&) {}, CancelState::pending},
      {"fired", [](CancelSender& s) { EXPECT_TRUE(s.fire()); }, CancelState::fired},
      {"dropped", [](CancelSender& s) { CancelSender gone = std::move(s); }, CancelState::sender_dropped},
      {"fired then dropped",
       [](CancelSender& s) {
         s.fire();
         CancelSender gone = std::move(s);
       },
       CancelState::fired},
      {"fired twice",
       [](CancelSender& s) {
         s.fire();
         EXPECT_FALSE(s.fire());  // the sender is spent after the first
       },
       CancelState::fired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_cancel();
    c.act(tx);
    EXPECT_EQ(rx.state(), c.expected);
    // Any state but pending counts as cancelled and ready, so a dropped sender cancels just as a
    // fire does.
    EXPECT_EQ(rx.is_cancelled(), c.expected != CancelState::pending);
    EXPECT_EQ(rx.ready(), c.expected != CancelState::pending);
  }
  // A default-constructed receiver has no sender and reads as sender_dropped.
  CancelReceiver empty;
  EXPECT_EQ(empty.state(), CancelState::sender_dropped);
}

TEST(Cancel, SenderLearnsTheReceiverIsGone) {
  auto [tx, rx] = make_cancel();
  EXPECT_TRUE(tx.receiver_alive());
  { CancelReceiver gone = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  // fire returns false once the receiver is gone, and also on a default-constructed sender.
  EXPECT_FALSE(tx.fire());
  CancelSender empty;
  EXPECT_FALSE(empty.fire());
}

TEST(Cancel, WaitWakesOnFireOrDropFromAnotherThread) {
  Runtime rt;
  for (bool fire : {true, false}) {
    SCOPED_TRACE(fire ? "fire" : "drop");
    auto [tx, rx] = make_cancel();
    auto waiting = [](CancelReceiver& rx) -> Task<CancelState> { co_return co_await rx.wait(); };
    // The sender is moved into the thread. In the drop case it dies when the lambda returns, after
    // the 5 ms sleep, so the wait wakes on the drop.
    std::thread other([fire, tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (fire) tx.fire();
    });
    EXPECT_EQ(rt.block_on(waiting(rx)), fire ? CancelState::fired : CancelState::sender_dropped);
    other.join();
  }
}

}  // namespace
}  // namespace velmor::rt
