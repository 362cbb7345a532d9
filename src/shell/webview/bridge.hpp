#pragma once
// The command bridge between the web client and the native side. A call reaches the
// invoke handler only from a frame of the app origin, and only after the command access
// of the window let it through; every call is answered exactly once, whichever thread
// answers and however often a careless handler tries. Event payloads travel as JSON
// values, never as script text.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmor::shell {

// The origin the embedded web client is served from.
inline constexpr std::string_view kAppOrigin = "velmor-app://localhost";

// ok: `text` is the JSON text of the answer. Otherwise `text` is the rejection text the
// page's promise rejects with.
struct Answer {
  bool ok = false;
  std::string text;
};

// One call of a command, with the facts of the page it came from as the relay saw them
// in its own script world (the page cannot change them).
struct InvokeRequest {
  std::string command;
  nlohmann::json args;  // a JSON object
  std::string window;   // the label of the window, "main"
  std::string webview;  // the label of the web view, "main"
  std::string origin;   // the calling frame's origin, "velmor-app://localhost"
  std::string url;      // the calling frame's URL
  bool main_frame = true;
};

// Answers one call. Copies share the one answer: the first call wins and later ones are
// dropped; when the last copy goes unanswered, the call is rejected. May be called from any thread; the answer reaches the page on the main thread.
class Responder {
 public:
  using Deliver = std::function<void(Answer)>;
  Responder() = default;
  explicit Responder(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

  void operator()(Answer answer) const {
    if (!state_ || state_->done.exchange(true)) return;
    if (state_->deliver) state_->deliver(std::move(answer));
  }
  void resolve(std::string json) const { (*this)(Answer{true, std::move(json)}); }
  void reject(std::string text) const { (*this)(Answer{false, std::move(text)}); }
  bool answered() const { return state_ && state_->done.load(); }

 private:
  struct State {
    explicit State(Deliver d) : deliver(std::move(d)) {}
    // A call nobody answered still settles the page's promise.
    ~State() {
      if (!done.exchange(true) && deliver) deliver(Answer{false, "the command ended without an answer"});
    }
    std::atomic<bool> done{false};
    Deliver deliver;
  };
  std::shared_ptr<State> state_;
};

// Called on the main thread for every call the command access let through, except the
// bridge's own "plugin:event|..." commands. Returns false when it knows no such command
// (and then must not answer): the bridge answers "Command {} not found".
using InvokeHandler = std::function<bool(InvokeRequest request, Responder respond)>;

}  // namespace velmor::shell
