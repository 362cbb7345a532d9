#pragma once
// URLs as web browsers parse them (the WHATWG URL Standard).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace velmor::url {

// Every failure of parse() carries exactly one of these texts. The standard's
// other failures map onto the nearest one (see parse()).
inline constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
inline constexpr std::string_view kEmptyHost = "empty host";
inline constexpr std::string_view kInvalidPort = "invalid port number";
inline constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
inline constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
inline constexpr std::string_view kInvalidIdn = "invalid international domain name";
inline constexpr std::string_view kTooLong = "URLs more than 4 GB are not supported";

// A parsed URL. All parts are stored as they serialise: percent-encoded,
// scheme and domain lower-cased, IPv6 in brackets.
class Url {
 public:
  // "http", "mailto", ... (lower case, no colon).
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The host in serialised form ("example.com", "127.0.0.1", "[::1]"); an
  // empty string is a present but empty host (as in "file:///x").
  const std::optional<std::string>& host() const { return host_; }
  // Absent when the input gave none or gave the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // An opaque path ("mailto:a@b" has "a@b") or a list of segments.
  bool has_opaque_path() const { return opaque_path_; }
  const std::string& opaque_path() const { return opaque_; }
  const std::vector<std::string>& path_segments() const { return segments_; }
  // The serialised path: the opaque path, or "/" + segments joined by "/".
  std::string path() const;
  // Without the "?" / "#"; nullopt when absent, "" when present but empty.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // http, https, ws, wss, ftp, file.
  bool is_special() const;
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  // The whole URL, as the standard serialises it.
  std::string href() const;
  // The scheme's default port when none is given, for the special schemes
  // that have one.
  std::optional<std::uint16_t> port_or_default() const;

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;
  std::vector<std::string> segments_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` (against `base` when given). Never throws; the error text is
// one of the eight texts above. Failures of the standard outside those eight:
// - a relative input whose base has an opaque path: "relative URL without a base";
// - a special URL without host but with credentials or port ("http://@/",
//   "http://:80"): "empty host";
// - a forbidden host code point in an opaque host: "invalid domain character";
// - a domain that ends in a number but is not a valid IPv4 address:
//   "invalid IPv4 address".
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// Default port of a special scheme ("http" 80, "https" 443, "ws" 80,
// "wss" 443, "ftp" 21), nullopt otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

}  // namespace velmor::url
