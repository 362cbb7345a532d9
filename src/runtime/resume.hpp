#pragma once
// Internal: a stored completion handler of a suspended task, resumed by posting it to the
// executor it is bound to (so the waker's thread never runs the task).
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

namespace velmor::rt::detail {

class Resume {
 public:
  Resume() = default;
  template <class Handler>
  explicit Resume(Handler h) : impl_(std::make_unique<Impl<Handler>>(std::move(h))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  // Posts the handler; the Resume is empty afterwards.
  void post() {
    if (auto i = std::move(impl_)) i->post();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post() = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void post() override {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, std::move(handler));
    }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace velmor::rt::detail

#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

namespace velmor::rt::detail {

// Open while the runtime's executor can take jobs. A thread of the program's own (the
// store's, a transfer's) posts to a task through it; once the runtime has ended, what it
// would post is dropped instead of landing in an io_context that is gone. Closed before
// the io_context goes, and never while a post is under way.
class Gate {
 public:
  // Runs `post` unless the gate is closed; true when it ran.
  template <class Post>
  bool pass(Post&& post) {
    std::shared_lock lock(m_);
    if (closed_) return false;
    post();
    return true;
  }
  // Waits for the posts under way.
  void close() {
    std::unique_lock lock(m_);
    closed_ = true;
  }

 private:
  std::shared_mutex m_;
  bool closed_ = false;
};

// Handlers parked by suspended tasks of one runtime. When the runtime shuts down, the
// tasks still parked are destroyed (their frames released) instead of leaking through
// the cycle frame -> waker -> handler -> frame.
class Parking {
 public:
  // Something that holds a parked handler and can give it up.
  class Spot {
   public:
    virtual Resume evict() = 0;

   protected:
    ~Spot() = default;
  };

  // False once shut down: the caller keeps its handler.
  bool add(Spot* spot) {
    std::lock_guard lock(m_);
    if (closed_) return false;
    spots_.insert(spot);
    return true;
  }
  void remove(Spot* spot) {
    std::lock_guard lock(m_);
    spots_.erase(spot);
  }
  // The runtime's gate: a waker posts its handler through it, so that a handler woken
  // after the end stays parked for shutdown() to destroy.
  Gate& gate() { return gate_; }

  // Closes the gate, then destroys every parked handler. Spots are locked under the
  // parking lock, so a spot must never take the parking lock while holding its own.
  void shutdown() {
    gate_.close();
    std::vector<Resume> evicted;
    {
      std::lock_guard lock(m_);
      closed_ = true;
      for (Spot* s : spots_) evicted.push_back(s->evict());
      spots_.clear();
    }
    // Destroying a frame may release other parked spots; those are already evicted.
    evicted.clear();
  }

 private:
  std::mutex m_;
  bool closed_ = false;
  std::unordered_set<Spot*> spots_;
  Gate gate_;
};

// The parking of the runtime whose worker runs the calling thread, or null.
std::shared_ptr<Parking> current_parking();

}  // namespace velmor::rt::detail
