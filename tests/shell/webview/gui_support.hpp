#pragma once
// Test equipment for the window tests: a loopback HTTP server on the main loop, and ways
// to wait for what the page reports while the main loop runs (never a fixed sleep).
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _SoupServer SoupServer;
typedef struct _GtkWidget GtkWidget;

namespace velmor::testing {

using namespace std::chrono_literals;

// Runs the main loop until `done` holds or `timeout` passes; the last answer of `done`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s);

// Calls an async function with `body` in the page's world of the main frame; `args` is
// there as the variable `args`. The JSON of what it returns, or the rejection's text.
Result<std::string> call_js(WebKitWebView* view, const std::string& body,
                            const nlohmann::json& args = nlohmann::json::object());
// The same, for a value that is JSON; a rejection fails the test's expectation.
nlohmann::json page_value(WebKitWebView* view, const std::string& body,
                          const nlohmann::json& args = nlohmann::json::object());

// The X window of a realized GTK window, as xdotool and xwininfo name it.
std::string x_window_id(GtkWidget* window);

// A loopback HTTP server on 127.0.0.1 (port 0) answering fixed routes on the main loop.
class LoopbackServer {
 public:
  struct Response {
    std::string content_type = "text/html";
    std::string body;
    std::map<std::string, std::string> headers;
  };
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  void route(const std::string& path, Response response) { routes_[path] = std::move(response); }
  // "http://127.0.0.1:<port>"
  std::string origin() const { return origin_; }
  std::vector<std::string> requested() const { return requested_; }

 private:
  static void handle(SoupServer*, void* msg, const char* path, void* query, void* self);
  SoupServer* server_ = nullptr;
  std::string origin_;
  std::map<std::string, Response> routes_;
  std::vector<std::string> requested_;
};

}  // namespace velmor::testing
