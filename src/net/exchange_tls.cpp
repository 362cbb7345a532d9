// The exchange over TLS: system trust store plus any extra CA, chain and host-name
// verification always on, SNI for host names.
#include "net/exchange_impl.hpp"
#include "net/tls_context.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace velmor::net::detail {
namespace {

namespace ssl = asio::ssl;
using TlsStream = ssl::stream<tcp::socket>;

// The context must outlive the stream built on it, so it sits in a base.
struct ContextHolder {
  explicit ContextHolder(ssl::context c) : ctx(std::move(c)) {}
  ssl::context ctx;
};

class TlsExchange final : private ContextHolder, public ExchangeBase<TlsExchange, TlsStream> {
 public:
  TlsExchange(asio::any_io_executor ex, ssl::context ctx, Target t)
      : ContextHolder(std::move(ctx)), ExchangeBase(ex, ContextHolder::ctx), target_(std::move(t)) {}

  asio::awaitable<Status> open() {
    if (Status s = co_await connect_tcp(stream_.next_layer(), target_); !s) co_return s;
    stream_.set_verify_mode(ssl::verify_peer);
    stream_.set_verify_callback(ssl::host_name_verification(target_.host));
    // The same check inside OpenSSL's own verification, so that a mismatch is named
    // as such in the error.
    X509_VERIFY_PARAM* param = SSL_get0_param(stream_.native_handle());
    int set = target_.host_is_address ? X509_VERIFY_PARAM_set1_ip_asc(param, target_.host.c_str())
                                      : X509_VERIFY_PARAM_set1_host(param, target_.host.c_str(), 0);
    if (set != 1) co_return err("TLS setup failed: cannot set the expected host");
    // SNI carries host names only, never address literals.
    if (!target_.host_is_address &&
        !SSL_set_tlsext_host_name(stream_.native_handle(), target_.host.c_str()))
      co_return err("TLS setup failed: cannot set the server name");
    auto [ec] = co_await stream_.async_handshake(ssl::stream_base::client, use_tuple);
    if (ec) {
      std::string text = "TLS handshake failed: " + ec.message();
      long v = SSL_get_verify_result(stream_.native_handle());
      if (v != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(v) + ")";
      co_return err(std::move(text));
    }
    co_return Status{};
  }

 private:
  Target target_;
};

}  // namespace

Result<std::unique_ptr<Exchange>> make_tls_exchange(asio::any_io_executor ex, Target target,
                                                    const TlsSettings& tls) {
  Result<ssl::context> made = make_client_tls_context(tls);
  if (!made) return std::move(made).take_error();
  ssl::context ctx = std::move(made).value();
  std::unique_ptr<Exchange> x = std::make_unique<TlsExchange>(ex, std::move(ctx), std::move(target));
  return x;
}

}  // namespace velmor::net::detail
