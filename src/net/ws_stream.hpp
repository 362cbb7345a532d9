#pragma once
// The non-template seam between the WebSocket client and its two stream types, each
// compiled in a translation unit of its own.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/exchange.hpp"
#include "net/ws_client.hpp"

namespace velmor::net::detail {

enum WsFrameKind { kWsText = 0, kWsPing = 1, kWsPong = 2 };

struct WsOpenOutcome {
  std::optional<std::string> error;  // none: upgraded
  std::optional<std::uint16_t> http_status;
};

// The bytes of received items the caller has not taken yet, shared by the reader (which
// counts them in and stops while they pass the limit) and the caller (which counts them
// out). Either end may be on any thread.
class WsReadGate {
 public:
  explicit WsReadGate(std::size_t limit) : limit_(limit) {}
  // Reader: true when the bytes now pass the limit and the reader is to wait.
  bool add(std::size_t bytes);
  // Caller: wakes a waiting reader once the bytes are within the limit.
  void take(std::size_t bytes);
  // Reader: waits until the bytes are within the limit; false once the gate is closed.
  rt::Task<bool> wait_open();
  void close();
  std::size_t queued() const;
  std::size_t most() const;

 private:
  mutable std::mutex m_;
  const std::size_t limit_;
  std::size_t queued_ = 0;
  std::size_t most_ = 0;
  bool closed_ = false;
  std::shared_ptr<rt::Waker> waiting_;
};

class WsStream {
 public:
  virtual ~WsStream() = default;
  // TCP, TLS when it applies, and the upgrade.
  virtual boost::asio::awaitable<WsOpenOutcome> open(std::string host_header,
                                                     std::string target) = 0;
  // Starts the reader task; it owns `tx` until it ends and counts what it sends into
  // `gate`. A non-zero `ping_reply_deadline` is as in WsSettings.
  virtual void start_reader(rt::QueueSender<WsIncoming> tx, std::shared_ptr<WsReadGate> gate,
                            rt::Clock::duration ping_reply_deadline) = 0;
  // One frame; the error text on failure. Not to be called concurrently. `payload` must
  // live until the write has ended; it is left as it was.
  virtual boost::asio::awaitable<std::optional<std::string>> write(int kind, std::string& payload) = 0;
  // Texts, one message each, back to back in one write: how many the socket took whole,
  // and a failure when that is not all of them.
  virtual boost::asio::awaitable<WsTextsSent> write_texts(std::vector<std::string>& texts) = 0;
  // Closes the socket (no closing handshake); the reader then ends.
  virtual void close() = 0;
};

std::shared_ptr<WsStream> make_plain_ws(boost::asio::any_io_executor ex, Target target);
Result<std::shared_ptr<WsStream>> make_tls_ws(boost::asio::any_io_executor ex, Target target,
                                              const TlsSettings& tls);

}  // namespace velmor::net::detail
