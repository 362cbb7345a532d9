/*
 * Turns a sync service's WebSocket URL into the HTTP base, token and optional storage backend of
 * its data plane, and builds download and raw-upload URLs from that result. The WebSocket URL is
 * cleaned the way the URL standard does, parsed with Boost.URL and rebuilt: ws or wss becomes http
 * or https, the host is lowered, a default port is dropped, and the path is cut before its last
 * "/sync/". Query pairs are form-decoded to pick out the token and storage backend. Both URL
 * builders append the token, and the backend when present, as percent-encoded query values.
 */
#include "sync/endpoint.hpp"

#include <cstdint>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "runtime/ascii.hpp"
#include "runtime/percent_encode.hpp"
#include "runtime/utf8.hpp"

namespace velmor::sync {
namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The URL standard's clean-up before parsing: leading and trailing C0 controls and
// spaces go, tabs and line breaks anywhere go, and in a special URL a backslash before
// the query is a slash.
std::string clean_input(std::string_view in) {
  std::size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  bool in_query = false;
  for (std::size_t i = b; i < e; ++i) {
    char c = in[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // From the first '?' or '#' on, backslashes stay as they are.
    if (c == '?' || c == '#') in_query = true;
    if (c == '\\' && !in_query) c = '/';
    out.push_back(c);
  }
  return out;
}

// "%2e" in any case counts as a dot, so "%2E%2e" is a double-dot segment.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// The path as the URL standard serialises it for a special URL: "." and ".." segments
// resolved, never empty.
std::string normalised_path(std::string_view path) {
  // Example: "/a/b/../c/." gives a, then b dropped by "..", then c, then an empty segment for the
  // final ".", so "/a/c/"; an empty path gives "/".
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  std::vector<std::string_view> segs;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view seg = path.substr(start, last ? std::string_view::npos : slash - start);
    // A ".." with nothing before it is just dropped; as the last segment it leaves an empty one so
    // the result ends with a slash.
    if (is_double_dot(seg)) {
      if (!segs.empty()) segs.pop_back();
      if (last) segs.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segs.emplace_back();
    } else {
      segs.push_back(seg);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (auto s : segs) {
    out.push_back('/');
    out.append(s);
  }
  return out.empty() ? "/" : out;
}

// -1 marks anything not a hex digit, so callers test before using the value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  std::string out;
  out.reserve(bytes.size());
  // The decoded bytes are checked as UTF-8: a byte that starts no valid sequence (length 0) is
  // replaced by a fixed three-byte sequence and decoding resumes at the next byte, so "%FF" yields
  // that sequence alone.
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace

Result<DataPlaneEndpoint> data_plane_from_ws_url(std::string_view ws_url) {
  const std::string input = clean_input(ws_url);
  auto parsed = boost::urls::parse_uri(input);
  if (!parsed) return err("bad ws url: " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;

  const std::string scheme = lowered(u.scheme());
  std::string http_scheme;
  std::uint32_t default_port;
  // Only ws and wss pass, in any case, since the scheme was lowered.
  if (scheme == "ws") {
    http_scheme = "http";
    default_port = 80;
  } else if (scheme == "wss") {
    http_scheme = "https";
    default_port = 443;
  } else {
    return err("unexpected ws scheme " + scheme);
  }

  std::string host;
  // An IPv6 host keeps its brackets so a port can follow it; an IPvFuture literal is refused; any
  // other host type leaves the host empty and fails below.
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: host = u.host_ipv4_address().to_string(); break;
    case boost::urls::host_type::ipv6: host = "[" + u.host_ipv6_address().to_string() + "]"; break;
    case boost::urls::host_type::name: host = lowered(u.encoded_host()); break;
    case boost::urls::host_type::ipvfuture: return err("bad ws url: invalid IPv6 address");
    default: break;
  }
  if (!u.has_authority() || host.empty()) return err("ws url has no host");

  std::string port;
  // An empty port ("h:") counts as none. Digits are summed with a check at each step, so "99999"
  // fails at its fifth digit; a port equal to the scheme's default, such as wss on 443, is left
  // out of the base.
  if (u.has_port() && !u.port().empty()) {
    const std::string_view digits = u.port();
    std::uint64_t n = 0;
    for (char c : digits) {
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      if (n > 65535) return err("bad ws url: port out of range");
    }
    if (n != default_port) port = std::to_string(n);
  }

  const std::string path = normalised_path(u.encoded_path());
  std::string prefix;
  // Only what precedes the last "/sync/" is kept: "/api/sync/g" gives "/api", and a path without
  // "/sync/" gives no prefix.
  if (const std::size_t at = path.rfind("/sync/"); at != std::string::npos) prefix = path.substr(0, at);

  DataPlaneEndpoint ep;
  ep.base = http_scheme + "://" + host + (port.empty() ? "" : ":" + port) + prefix;

  if (u.has_query()) {
    const std::string_view query = u.encoded_query();
    std::size_t start = 0;
    // `start <= size` lets the piece after the last '&' be read, and empty pieces such as those in
    // "a&&b" are skipped. Names are compared after decoding, a later token or storage_backend
    // overwrites an earlier one, and a piece with no '=' has an empty value.
    while (start <= query.size()) {
      std::size_t amp = query.find('&', start);
      if (amp == std::string_view::npos) amp = query.size();
      const std::string_view piece = query.substr(start, amp - start);
      start = amp + 1;
      if (piece.empty()) continue;
      const std::size_t eq = piece.find('=');
      const std::string name = form_decode(piece.substr(0, eq));
      const std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
      if (name == "token")
        ep.token = value;
      else if (name == "storage_backend")
        ep.storage_backend = value;
    }
  }
  // A token that is present but empty fails here too.
  if (ep.token.empty()) return err("ws url has no token");
  return ep;
}

std::string percent_encode_query_value(std::string_view value) { return percent_encode_unreserved(value); }

Result<std::string> download_url(const DataPlaneEndpoint& endpoint, std::string_view file_ref_url) {
  // The token goes to the base's host only: the reference must be a path there.
  bool ok = file_ref_url.size() >= 1 && file_ref_url[0] == '/' && file_ref_url.substr(0, 2) != "//";
  for (const char ch : file_ref_url) {
    const auto c = static_cast<unsigned char>(ch);
    // '#', space, any control byte or DEL anywhere in the reference makes it fail.
    if (c == '#' || c <= 0x20 || c == 0x7F) ok = false;
  }
  if (!ok) return err("file_ref url is not a path on the sync host");
  std::string out = endpoint.base;
  out += file_ref_url;
  out += "&token=";
  out += percent_encode_query_value(endpoint.token);
  if (endpoint.storage_backend) {
    out += "&storage_backend=";
    out += percent_encode_query_value(*endpoint.storage_backend);
  }
  return out;
}

std::string raw_upload_url(const DataPlaneEndpoint& endpoint, std::string_view engine_game_name,
                           std::string_view mirror_path, std::optional<std::string_view> expected_hash) {
  // Name, path, token, backend and hash are each percent-encoded; the backend and expected hash
  // are appended only when given.
  std::string out = endpoint.base;
  out += "/sync/";
  out += percent_encode_query_value(engine_game_name);
  out += "/raw?path=";
  out += percent_encode_query_value(mirror_path);
  out += "&token=";
  out += percent_encode_query_value(endpoint.token);
  if (endpoint.storage_backend) {
    out += "&storage_backend=";
    out += percent_encode_query_value(*endpoint.storage_backend);
  }
  if (expected_hash) {
    out += "&expected_hash=";
    out += percent_encode_query_value(*expected_hash);
  }
  return out;
}

}  // namespace velmor::sync
