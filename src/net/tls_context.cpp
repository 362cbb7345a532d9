/*
 * Builds the client TLS context from the system trust store plus the settings' optional extra CA
 * PEM, with peer verification on; a failed load returns an error text rather than a context.
 */
#include "net/tls_context.hpp"

#include <boost/asio/buffer.hpp>

namespace velmor::net::detail {

namespace ssl = boost::asio::ssl;

Result<ssl::context> make_client_tls_context(const TlsSettings& tls) {
  ssl::context ctx(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);
  if (ec) return err("TLS setup failed: cannot load the system trust store: " + ec.message());
  if (tls.extra_ca_pem) {
    // Adds to the system roots rather than replacing them.
    ctx.add_certificate_authority(boost::asio::buffer(*tls.extra_ca_pem), ec);
    if (ec) return err("TLS setup failed: bad extra CA certificate: " + ec.message());
  }
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

}  // namespace velmor::net::detail
