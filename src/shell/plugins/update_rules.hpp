#pragma once
// The pure rules of self-update: which versions count as newer, how an endpoint template
// becomes a URL, and which URLs the updater may fetch at all. An update is only ever
// fetched over https, except plain http to 127.0.0.1 where a test build allows it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace velmor::shell::plugins {

// A semantic version: MAJOR.MINOR.PATCH, an optional pre-release after "-" and build
// metadata after "+" (ignored when comparing). A leading "v" is accepted.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers
  std::string text() const;
};

std::optional<Version> parse_version(std::string_view text);
// <0, 0, >0 by semantic-version precedence.
int compare_versions(const Version& a, const Version& b);

// Fills "{{target}}", "{{arch}}" and "{{current_version}}", each value percent-encoded.
std::string fill_endpoint(std::string_view templ, std::string_view target, std::string_view arch,
                          std::string_view current_version);

// Whether the updater may fetch `url`: https to any host, or http to 127.0.0.1 only when
// `allow_loopback_http`. No user name or password in the URL.
Status check_update_url(std::string_view url, bool allow_loopback_http);

}  // namespace velmor::shell::plugins
