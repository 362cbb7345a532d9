#pragma once
// The client TLS context every connection uses: the system trust store, the extra CA of
// the settings, and peer verification always on.
#include <boost/asio/ssl/context.hpp>

#include "net/http_client.hpp"
#include "runtime/result.hpp"

namespace velmor::net::detail {

Result<boost::asio::ssl::context> make_client_tls_context(const TlsSettings& tls);

}  // namespace velmor::net::detail
