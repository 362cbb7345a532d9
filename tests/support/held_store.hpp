#pragma once
// The state store's connection held by another thread, as a long commit or a slow disk
// would hold it, for tests that need a store call to be under way at a given moment.
#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "store/state_store.hpp"

namespace velmor::store {
class StateStoreTestPeer {
 public:
  static void hold_lock(StateStore& s, const std::function<void()>& while_held) {
    (void)s.locked([&](sqlite3*) -> Status {
      while_held();
      return {};
    });
  }
  // Writes handed to the store and not finished yet.
  static std::size_t writes_under_way(StateStore& s) {
    std::lock_guard lk(s.queue_mu_);
    std::size_t n = s.committing_;
    for (const auto& c : s.queue_) n += c->write;
    return n;
  }
};
}  // namespace velmor::store

namespace velmor::testing {

// Another thread holds the store's lock from construction to release().
class HeldStore {
 public:
  explicit HeldStore(store::StateStore& s)
      : released_(release_.get_future().share()), holder_([this, &s] {
          store::StateStoreTestPeer::hold_lock(s, [&] {
            held_.set_value();
            released_.wait();
          });
        }) {
    held_.get_future().wait();
  }
  ~HeldStore() { release(); }
  HeldStore(const HeldStore&) = delete;
  HeldStore& operator=(const HeldStore&) = delete;
  void release() {
    if (!holder_.joinable()) return;
    release_.set_value();
    holder_.join();
  }

 private:
  std::promise<void> held_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::thread holder_;
};

}  // namespace velmor::testing
