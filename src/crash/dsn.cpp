/*
 * parse_dsn validates and splits a DSN step by step: the scheme (case-insensitive, stored in lower
 * case), the authority before the first '/', the public key before the last '@', the host with an
 * optional bracketed IPv6 literal and port, then the project id as the last path segment with
 * anything before it kept as a prefix. The Dsn methods rebuild the envelope URL and the auth
 * header from those parts, and is_reserved_invalid tests the host alone.
 */
#include "crash/dsn.hpp"

#include <algorithm>

#include "runtime/ascii.hpp"

namespace velmor::crash {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool key_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

bool host_char(char c) { return key_char(c) || c == '.'; }

}  // namespace

Result<Dsn> parse_dsn(std::string_view text) {
  Dsn d;
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return err("invalid DSN: no scheme");
  std::string_view scheme = text.substr(0, sep);
  if (ascii_iequals(scheme, "https"))
    d.scheme = "https";
  else if (ascii_iequals(scheme, "http"))
    d.scheme = "http";
  else
    return err("invalid DSN: the scheme must be https or http");
  std::string_view rest = text.substr(sep + 3);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return err("invalid DSN: no project id");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);
  if (path.find_first_of("?#") != std::string_view::npos) return err("invalid DSN: query or fragment");

  // The last '@' starts the host; a key containing '@' then fails the key_char check below.
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return err("invalid DSN: no public key");
  std::string_view user = authority.substr(0, at);
  // A legacy secret key after ':' is accepted and never used.
  std::string_view key = user.substr(0, user.find(':'));
  if (key.empty() || !std::all_of(key.begin(), key.end(), key_char)) return err("invalid DSN: bad public key");
  d.public_key = std::string(key);

  std::string_view hostport = authority.substr(at + 1);
  std::string_view host = hostport;
  std::string_view port;
  // A bracketed host keeps its brackets in d.host; the inner text must be hex digits, ':' or '.',
  // so "[]" and "[::1%eth0]" fail.
  if (hostport.starts_with('[')) {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return err("invalid DSN: bad host");
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return err("invalid DSN: bad host");
      port = after.substr(1);
    }
    std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.empty() || inner.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
      return err("invalid DSN: bad host");
  } else {
    // The first ':' splits off the port, so "h:1:2" gets port "1:2", which fails the digit check.
    std::size_t colon = hostport.find(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return err("invalid DSN: bad host");
  }
  // A trailing ':' with an empty port is rejected too, since all_digits("") is false. The length
  // check comes first so stoul never sees more than five digits and cannot throw; "99999" passes
  // it and fails the 65535 test, "000080" fails on length.
  if (!port.empty() || hostport.ends_with(':')) {
    if (!all_digits(port) || port.size() > 5 || std::stoul(std::string(port)) == 0 ||
        std::stoul(std::string(port)) > 65535)
      return err("invalid DSN: bad port");
  }
  d.host = std::string(host);
  d.port = std::string(port);

  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t last = path.rfind('/');
  std::string_view project = path.substr(last + 1);
  if (!all_digits(project)) return err("invalid DSN: the project id must be a number");
  d.project_id = std::string(project);
  d.path = std::string(path.substr(0, last));
  return d;
}

std::string Dsn::envelope_url() const {
  std::string u = scheme + "://" + host;
  if (!port.empty()) u += ":" + port;
  u += path;
  u += "/api/" + project_id + "/envelope/";
  return u;
}

std::string Dsn::auth_header(std::string_view client) const {
  return "Sentry sentry_version=7, sentry_client=" + std::string(client) + ", sentry_key=" + public_key;
}

bool Dsn::is_reserved_invalid() const {
  std::string_view h = host;
  // A trailing dot of a fully qualified name is ignored, so "x.invalid." counts.
  if (h.ends_with('.')) h.remove_suffix(1);
  constexpr std::string_view tld = "invalid";
  if (h.size() < tld.size() || !ascii_iequals(h.substr(h.size() - tld.size()), tld)) return false;
  // Matches "invalid" itself or any name ending in ".invalid", in any case; "notinvalid" fails
  // because the character before the suffix must be '.'.
  return h.size() == tld.size() || h[h.size() - tld.size() - 1] == '.';
}

}  // namespace velmor::crash
