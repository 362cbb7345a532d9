// The WebSocket connection over TLS: system trust store plus any extra CA, chain and
// host-name verification always on, SNI for host names.
#include "net/ws_impl.hpp"
#include "net/tls_context.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace velmor::net::detail {
namespace {

namespace ssl = asio::ssl;
using TlsStream = ssl::stream<tcp::socket>;

// The context must outlive the stream built on it, so it sits in a base.
struct WsContextHolder {
  explicit WsContextHolder(ssl::context c) : ctx(std::move(c)) {}
  ssl::context ctx;
};

// WsContextHolder comes first in the base list, so ctx is built before WsStreamBase takes a
// reference to it and is destroyed after it.
class TlsWs final : private WsContextHolder, public WsStreamBase<TlsWs, TlsStream> {
 public:
  TlsWs(asio::strand<asio::any_io_executor> strand, ssl::context ctx, Target t)
      : WsContextHolder(std::move(ctx)),
        WsStreamBase(strand, strand, WsContextHolder::ctx),
        target_(std::move(t)) {}

  // Connects TCP, sets every verification option, then handshakes; the options must be in place
  // before async_handshake or they would not apply to it.
  asio::awaitable<std::optional<std::string>> open_transport() {
    TlsStream& s = ws_.next_layer().next_layer();
    if (auto e = co_await ws_connect_tcp(s.next_layer(), target_)) co_return e;
    // With verify_peer, a failed chain or name check fails the handshake instead of only being
    // recorded.
    s.set_verify_mode(ssl::verify_peer);
    s.set_verify_callback(ssl::host_name_verification(target_.host));
    X509_VERIFY_PARAM* param = SSL_get0_param(s.native_handle());
    // An address literal is matched against the certificate's IP entries, and a host name against
    // its DNS names; OpenSSL returns 1 on success.
    int set = target_.host_is_address ? X509_VERIFY_PARAM_set1_ip_asc(param, target_.host.c_str())
                                      : X509_VERIFY_PARAM_set1_host(param, target_.host.c_str(), 0);
    if (set != 1) co_return std::string("TLS setup failed: cannot set the expected host");
    // SNI carries host names only, never address literals.
    if (!target_.host_is_address && !SSL_set_tlsext_host_name(s.native_handle(), target_.host.c_str()))
      co_return std::string("TLS setup failed: cannot set the server name");
    auto [ec] = co_await s.async_handshake(ssl::stream_base::client, ws_use_tuple);
    if (ec) {
      std::string text = "TLS handshake failed: " + ec.message();
      // The handshake error alone is generic; the stored verify result adds the certificate reason
      // when verification was what failed.
      long v = SSL_get_verify_result(s.native_handle());
      if (v != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(v) + ")";
      co_return text;
    }
    co_return std::nullopt;
  }

 private:
  Target target_;
};

}  // namespace

// An error building the context is returned as is; on success, the stream is handed out through
// the WsStream interface.
Result<std::shared_ptr<WsStream>> make_tls_ws(asio::any_io_executor ex, Target target,
                                              const TlsSettings& tls) {
  Result<ssl::context> made = make_client_tls_context(tls);
  if (!made) return std::move(made).take_error();
  ssl::context ctx = std::move(made).value();
  std::shared_ptr<WsStream> s =
      std::make_shared<TlsWs>(asio::make_strand(ex), std::move(ctx), std::move(target));
  return s;
}

}  // namespace velmor::net::detail
