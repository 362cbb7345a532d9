#pragma once
// The non-template seam between the WebSocket client and its two stream types, each
// compiled in a translation unit of its own.
#include <memory>
#include <optional>
#include <string>

#include "net/exchange.hpp"
#include "net/ws_client.hpp"

namespace velmor::net::detail {

enum WsFrameKind { kWsText = 0, kWsPing = 1, kWsPong = 2 };

struct WsOpenOutcome {
  std::optional<std::string> error;  // none: upgraded
  std::optional<std::uint16_t> http_status;
};

class WsStream {
 public:
  virtual ~WsStream() = default;
  // TCP, TLS when it applies, and the upgrade.
  virtual boost::asio::awaitable<WsOpenOutcome> open(std::string host_header,
                                                     std::string target) = 0;
  // Starts the reader task; it owns `tx` until it ends.
  virtual void start_reader(rt::QueueSender<WsIncoming> tx) = 0;
  // One frame; the error text on failure. Not to be called concurrently.
  virtual boost::asio::awaitable<std::optional<std::string>> write(int kind,
                                                                   std::string payload) = 0;
  // Closes the socket (no closing handshake); the reader then ends.
  virtual void close() = 0;
};

std::shared_ptr<WsStream> make_plain_ws(boost::asio::any_io_executor ex, Target target);
Result<std::shared_ptr<WsStream>> make_tls_ws(boost::asio::any_io_executor ex, Target target,
                                              const TlsSettings& tls);

}  // namespace velmor::net::detail
