/*
 * Tests the queue from make_queue. Senders can be copied, and any live copy keeps the queue open.
 * recv gives an empty result only when no sender is left and nothing is queued. When the receiver
 * is closed or dropped, senders see is_closed and send returns false. A closed receiver can still
 * drain what was queued, and senders on other threads wake a task waiting in recv.
 */
#include "runtime/queue.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace velmor::rt {
namespace {

TEST(Queue, FifoAndEndAfterLastSenderOnceEmpty) {
  Runtime rt;
  auto [tx, rx] = make_queue<std::string>();
  // Each copy is its own sender, so copy can still send after tx is reset.
  QueueSender<std::string> copy = tx;
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(copy.send("b"));
  tx.reset();
  EXPECT_TRUE(copy.send("c"));
  copy.reset();
  // With no sender left, the queue is still unfinished until the three items are taken.
  EXPECT_FALSE(rx.finished());  // items still queued

  auto all = [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  };
  EXPECT_EQ(rt.block_on(all()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(rx.finished());
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Queue, SendersLearnTheReceiverIsGone) {
  struct Case {
    const char* name;
    bool drop;  // drop the receiver, or only close it
  };
  for (const Case c : {Case{"dropped", true}, Case{"closed", false}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_queue<std::shared_ptr<int>>();
    auto item = std::make_shared<int>(1);
    EXPECT_TRUE(tx.send(item));
    EXPECT_FALSE(tx.is_closed());
    // Keeping the receiver in an optional lets the drop case destroy it while the close case keeps
    // it for drain.
    std::optional<QueueReceiver<std::shared_ptr<int>>> holder(std::move(rx));
    if (c.drop) {
      holder.reset();
      // A count of 1 shows that the queued copy was destroyed along with the receiver.
      EXPECT_EQ(item.use_count(), 1);  // queued items go with the receiver
    } else {
      holder->close();
    }
    EXPECT_TRUE(tx.is_closed());
    auto refused = std::make_shared<int>(2);
    EXPECT_FALSE(tx.send(refused));
    // The refused send keeps no copy of the value, so its count is back to 1.
    EXPECT_EQ(refused.use_count(), 1);  // the refused value is dropped
    if (!c.drop) {
      // Closed, not dropped: what was queued before is still there.
      auto left = holder->drain();
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(*left[0], 1);
      EXPECT_TRUE(holder->finished());
    }
  }
  QueueSender<int> empty;
  EXPECT_FALSE(empty.send(1));
}

TEST(Queue, DrainTakesEverythingQueuedInOrder) {
  auto [tx, rx] = make_queue<int>();
  for (int i = 0; i < 5; ++i) tx.send(i);
  EXPECT_EQ(rx.size(), 5u);
  ASSERT_EQ(rx.try_recv(), std::optional<int>(0));
  // Closing after 0 is taken leaves 1 to 4 for drain. Later sends fail, and a second drain is
  // empty.
  rx.close();
  EXPECT_EQ(rx.drain(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(tx.send(9));
  EXPECT_TRUE(rx.drain().empty());
}

TEST(Queue, CrossThreadSendersWakeAWaitingTask) {
  Runtime rt;
  auto [tx, rx] = make_queue<std::pair<int, int>>();
  constexpr int kThreads = 4;
  constexpr int kItems = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns its own sender copy. Resetting the test's copy means recv ends only after
    // all four threads are done.
    producers.emplace_back([t, tx = tx]() {
      for (int i = 0; i < kItems; ++i) {
        tx.send({t, i});
        if (i % 256 == 0) std::this_thread::yield();
      }
    });
  }
  tx.reset();

  auto consume = [&]() -> Task<bool> {
    std::vector<int> next(kThreads, 0);
    int total = 0;
    while (auto item = co_await rx.recv()) {
      // next holds each producer's next expected index. Producers may interleave, but each one's
      // items must come in order, for 4 * 2000 = 8000 items in all.
      if (item->second != next[item->first]) co_return false;  // per-producer order kept
      ++next[item->first];
      ++total;
    }
    co_return total == kThreads * kItems;
  };
  EXPECT_TRUE(rt.block_on(consume()));
  for (auto& p : producers) p.join();
}

}  // namespace
}  // namespace velmor::rt
