#include "sync/endpoint.hpp"

#include <cstdint>

#include "runtime/percent_encode.hpp"
#include "runtime/utf8.hpp"
#include "url/url.hpp"

namespace velmor::sync {
namespace {

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view s) {
  std::string plus_as_space(s);
  for (char& c : plus_as_space)
    if (c == '+') c = ' ';
  const std::string bytes = url::percent_decode(plus_as_space);
  std::string out;
  out.reserve(bytes.size());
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
  // The parser's texts name the fault, never the input: the token stays out.
  auto parsed = url::parse(ws_url);
  if (!parsed) return err("bad ws url: " + parsed.error());
  const url::Url& u = *parsed;

  std::string http_scheme;
  if (u.scheme() == "ws") http_scheme = "http";
  else if (u.scheme() == "wss") http_scheme = "https";
  else return err("unexpected ws scheme " + u.scheme());

  if (!u.host() || u.host()->empty()) return err("ws url has no host");
  // The parser has already dropped a default port.
  const std::string port = u.port() ? std::to_string(*u.port()) : "";

  const std::string& path = u.path();
  std::string prefix;
  if (const std::size_t at = path.rfind("/sync/"); at != std::string::npos) prefix = path.substr(0, at);

  DataPlaneEndpoint ep;
  ep.base = http_scheme + "://" + *u.host() + (port.empty() ? "" : ":" + port) + prefix;

  if (u.query()) {
    const std::string_view query = *u.query();
    std::size_t start = 0;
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
  if (ep.token.empty()) return err("ws url has no token");
  return ep;
}

std::string percent_encode_query_value(std::string_view value) { return percent_encode_unreserved(value); }

Result<std::string> download_url(const DataPlaneEndpoint& endpoint, std::string_view file_ref_url) {
  // The token goes to the base's host only: the reference must be a path there.
  bool ok = file_ref_url.size() >= 1 && file_ref_url[0] == '/' && file_ref_url.substr(0, 2) != "//";
  for (const char ch : file_ref_url) {
    const auto c = static_cast<unsigned char>(ch);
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
