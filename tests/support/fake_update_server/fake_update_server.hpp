#pragma once
// A loopback update server for tests: plain HTTP/1.1 on 127.0.0.1 (port 0), one thread,
// fixed answers by path, and a record of every request head it read. A route can cut its
// body short after a number of bytes while announcing the full length, as a dropped
// connection does, or hold it until the test lets it go on. It stops when destroyed.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmor::testing {

class FakeUpdateServer {
 public:
  struct Route {
    Route(int status_ = 200, std::string type = "application/octet-stream", std::string body_ = {},
          std::vector<std::pair<std::string, std::string>> headers_ = {}, std::optional<std::size_t> cut = {},
          bool length = true)
        : status(status_), content_type(std::move(type)), body(std::move(body_)), headers(std::move(headers_)),
          cut_after(cut), send_length(length) {}
    int status = 200;
    std::string content_type = "application/octet-stream";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Sends only this many body bytes, then closes; the Content-Length stays the full one.
    std::optional<std::size_t> cut_after;
    // False: no Content-Length, the body ends when the connection closes.
    bool send_length = true;
    // Sends this many body bytes, then waits for release() before the rest. The server
    // answers nothing else meanwhile.
    std::optional<std::size_t> hold_after;
  };

  FakeUpdateServer();
  ~FakeUpdateServer();
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  void route(const std::string& path, Route r);
  // Lets one held answer go on.
  void release();
  // "http://127.0.0.1:<port>"
  std::string origin() const { return origin_; }
  // The request heads, in order (request line and headers, CRLF-separated).
  std::vector<std::string> requests() const;

  // A URL on 127.0.0.1 where nothing listens.
  static std::string dead_origin();

 private:
  void serve();
  void answer(int fd);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  std::string origin_;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace velmor::testing
