/*
 * Tests the dispatch of work onto one marked main thread. Workers post with run_on_main or block
 * on run_and_wait, while the test thread drives run_main_loop until quit_main_loop. The cases
 * cover posting order, requests that run at once when already on the main thread, a thrown
 * callback either reaching the caller that waits for it or ending the loop, and guard_callback
 * keeping only the first failure for the loop to rethrow.
 */
#include "shell/main_thread.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmor::shell {
namespace {

class MainThreadTest : public ::testing::Test {
 protected:
  // Marks the thread that runs the test body, so each case starts with the calls made here
  // counting as on the main thread.
  void SetUp() override { mark_main_thread(); }
};

TEST_F(MainThreadTest, OnTheMainThreadARequestRunsAtOnceAndAWaitNeedsNoLoop) {
  std::vector<int> seen;
  // Runs before the next line rather than being queued, so seen ends as {1, 2} with no loop
  // running to drain anything.
  run_on_main([&] { seen.push_back(1); });
  seen.push_back(2);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(run_and_wait([] { return 7; }), 7);
  EXPECT_FALSE(main_loop_running());
}

TEST_F(MainThreadTest, RequestsFromAnotherThreadRunOnTheMainThreadInPostingOrder) {
  std::vector<int> seen;
  std::vector<bool> on_main;
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i)
      run_on_main([&, i] {
        seen.push_back(i);
        on_main.push_back(on_main_thread());
      });
    // Waits for the main thread's answer; everything posted before it has run by then.
    auto last = run_and_wait([&] { return seen.size(); });
    EXPECT_EQ(last, 50u);
    // Without this the test thread would stay inside run_main_loop and never reach the join.
    quit_main_loop();
  });
  run_main_loop();
  worker.join();
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(std::count(on_main.begin(), on_main.end(), true), 50);
}

TEST_F(MainThreadTest, AWaitingCallerGetsTheExceptionAndTheLoopGoesOn) {
  std::string caught;
  std::thread worker([&] {
    try {
      (void)run_and_wait([]() -> int { throw std::runtime_error("query failed"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    // A request after the failed one still gets its answer, which shows the loop kept serving
    // after passing the exception to the caller that waited.
    EXPECT_EQ(run_and_wait([] { return 1; }), 1);
    quit_main_loop();
  });
  EXPECT_NO_THROW(run_main_loop());
  worker.join();
  EXPECT_EQ(caught, "query failed");
}

TEST_F(MainThreadTest, AThrowingRequestEndsTheLoopAndIsRethrownAfterIt) {
  bool after_ran = false;
  std::thread worker([&] {
    // The worker is joined before the loop starts, so both requests are already queued when
    // run_main_loop begins.
    run_on_main([] { throw std::logic_error("callback failed"); });
    run_on_main([&] { after_ran = true; });
  });
  worker.join();
  try {
    run_main_loop();
    FAIL() << "the loop ended without the callback's exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "callback failed");
  }
  // The loop stopped at the throwing request, so the one queued after it never ran.
  EXPECT_FALSE(after_ran);
}

TEST_F(MainThreadTest, AWaiterIsReleasedWhenTheLoopEndsBeforeItsRequestRan) {
  quit_main_loop();  // the loop below ends at once
  // The outer optional records that run_and_wait returned at all; the inner one is its result,
  // expected empty because the request never ran.
  std::optional<std::optional<int>> answer;
  std::thread worker([&] { answer = run_and_wait([] { return 3; }); });
  // Whether the worker posts before or after the loop ends, it gets no value.
  run_main_loop();
  worker.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
}

TEST_F(MainThreadTest, GuardCallbackKeepsTheFirstExceptionOnly) {
  // A throwing callback yields false and its exception is kept for the loop; the second failure is
  // dropped, so the loop rethrows only "first".
  EXPECT_FALSE(guard_callback([] { throw std::runtime_error("first"); }));
  EXPECT_FALSE(guard_callback([] { throw std::runtime_error("second"); }));
  // A callback that returns normally yields true and stores nothing.
  EXPECT_TRUE(guard_callback([] {}));
  try {
    run_main_loop();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
}

}  // namespace
}  // namespace velmor::shell
