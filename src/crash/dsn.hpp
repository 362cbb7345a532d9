#pragma once
// The crash-report endpoint as a DSN: "<scheme>://<public key>@<host>[:port]/[path/]<project>".
// The public key is not a secret (every client carries it); the parsed form builds the
// envelope URL and the auth header the service expects.
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace velmor::crash {

struct Dsn {
  std::string scheme;      // "https" or "http"
  std::string public_key;
  std::string host;        // as written, an IPv6 address with its brackets
  std::string port;        // empty for the scheme's default
  std::string path;        // "" or "/prefix" in front of the API path
  std::string project_id;  // decimal digits

  // "<scheme>://<host>[:port][path]/api/<project>/envelope/"
  std::string envelope_url() const;
  // The value of the X-Sentry-Auth header for `client` ("name/version").
  std::string auth_header(std::string_view client) const;
  // Hosts under the reserved ".invalid" domain never resolve: nothing is sent to them.
  bool is_reserved_invalid() const;
};

// Error texts describe the fault without repeating the DSN.
Result<Dsn> parse_dsn(std::string_view text);

}  // namespace velmor::crash
