#pragma once
// A scriptable stand-in for the sync service's HTTP data plane, on 127.0.0.1 with a
// port of the system's choosing, plain or TLS (with a CA made at start-up). It
// records every request and answers each one by the reply its route's handler
// returns. Handlers run on the server's own thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_data_plane/pki.hpp"

namespace velmor::testing::fake {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  HeaderList headers;
  std::uint64_t body_size = 0;  // bytes received
  std::string body;             // the first Options::keep_body_bytes of them
  bool body_complete = true;    // false when the client closed before the declared length
  bool tls = false;
  std::string sni;              // the server name the client sent, if any
  bool expect_continue = false; // it asked for 100 Continue (and got it)

  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;   // target without its query
  std::string query() const;  // after '?', empty when none
};

// What the server sends back. By default a body is framed by Content-Length.
struct Reply {
  enum class Framing { ContentLength, Chunked, CloseDelimited };

  std::uint16_t status = 200;
  HeaderList headers;
  // At most one body source; none means an empty body.
  std::shared_ptr<const std::string> body;  // shared, never copied per reply
  std::optional<std::filesystem::path> file;
  std::optional<std::uint64_t> pattern_size;  // pattern_byte(i) for i in [0, n)
  Framing framing = Framing::ContentLength;
  // Closes the connection (no TLS close_notify) after this many body bytes, with the
  // full length still declared.
  std::optional<std::uint64_t> cut_after;
  // Sends the head and this many body bytes, then nothing more, holding the connection
  // open until the client closes it (or the server ends).
  std::optional<std::uint64_t> stall_after;
  // Sends nothing at all, holding the connection open the same way.
  bool stall_before_head = false;
  // Sends the body in pieces of at most this many bytes, each after a pause of `pace_gap`:
  // a slow server that never stops.
  std::optional<std::size_t> pace_piece;
  std::chrono::milliseconds pace_gap{0};

  static Reply text(std::uint16_t status, std::string body,
                    std::string content_type = "text/plain; charset=utf-8");
  static Reply json(std::uint16_t status, std::string body);
  static Reply bytes(std::shared_ptr<const std::string> body,
                     std::string content_type = "application/octet-stream");
  static Reply from_file(std::filesystem::path path,
                         std::string content_type = "application/octet-stream");
  static Reply pattern(std::uint64_t size);
  static Reply redirect(std::uint16_t status, std::string location);
  static Reply empty(std::uint16_t status);

  Reply& with_header(std::string name, std::string value);
  Reply& cut(std::uint64_t after_bytes);
  Reply& stall(std::uint64_t after_bytes);
  Reply& stall_head();
  Reply& pace(std::size_t piece, std::chrono::milliseconds gap);
  Reply& chunked();
  Reply& close_delimited();
};

// The deterministic content of Reply::pattern (and of tests that compare with it).
inline char pattern_byte(std::uint64_t i) {
  return static_cast<char>((i * 2654435761u) >> 13);
}
std::string pattern_bytes(std::uint64_t offset, std::size_t n);

using Handler = std::function<Reply(const RecordedRequest&)>;

// A request that asks for a protocol upgrade, with its connection, for a later
// WebSocket fake that shares the port. Defined in fake_data_plane/upgrade.hpp.
struct UpgradeConnection;
using UpgradeHandler = std::function<void(std::unique_ptr<UpgradeConnection>)>;

class FakeDataPlane {
 public:
  struct Options {
    bool tls = false;
    // The names the server certificate is made for (IP addresses as IP entries).
    std::vector<std::string> cert_hosts = {"127.0.0.1", "localhost"};
    std::size_t keep_body_bytes = 64 * 1024 * 1024;
  };

  FakeDataPlane();
  explicit FakeDataPlane(Options options);
  ~FakeDataPlane();
  FakeDataPlane(const FakeDataPlane&) = delete;
  FakeDataPlane& operator=(const FakeDataPlane&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>" or "https://..."
  // The CA that signed the server certificate (TLS only).
  const std::string& ca_pem() const;

  // Requests whose method and path (without query) match exactly go to `handler`;
  // a later route for the same pair replaces the earlier one.
  void route(std::string method, std::string path, Handler handler);
  void route(std::string method, std::string path, Reply reply);
  // Answers as soon as the request head is in, without reading the body, and then
  // closes the connection (a refusal before the upload).
  void route_before_body(std::string method, std::string path, Reply reply);
  // Everything else; by default a 404 text.
  void set_fallback(Handler handler);
  // Requests with an Upgrade header go here when it is set.
  void set_upgrade_handler(UpgradeHandler handler);

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace velmor::testing::fake
