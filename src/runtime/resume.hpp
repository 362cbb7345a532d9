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
