/*
 * Parses, orders and checks the inputs of self-update, keeping no state between calls.
 * parse_version strips a leading "v", checks and then drops build metadata, collects the
 * pre-release identifiers and reads the three core numbers. compare_versions orders the parsed
 * results by precedence. fill_endpoint turns a template into a URL with each value
 * percent-encoded, and check_update_url decides whether that URL may be fetched.
 */
#include "shell/plugins/update_rules.hpp"

#include <charconv>

#include "url/url.hpp"

namespace velmor::shell::plugins {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Overflow is refused too: from_chars reports out of range for "18446744073709551616", one past
// the largest uint64, so that core number makes the whole version invalid.
std::optional<std::uint64_t> number(std::string_view s) {
  // Leading zeros are not a semantic version.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifier_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  // Letters, digits and hyphens only, and a purely numeric identifier may not start with zero:
  // "rc-1" and "0" pass, "01" and "rc.1" (the dot is split away earlier) do not.
  return !(all_digits(s) && s.size() > 1 && s[0] == '0');
}

// Always yields at least one part, empty ones included: "a..b" gives "a", "", "b" and "" gives one
// empty part, which is how empty identifiers and an empty core get caught.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Numeric identifiers compare by length first, which works only because leading zeros were
// refused: "9" vs "10" is 1 digit against 2, so -1, whereas a plain string compare would put "10"
// first.
int compare_identifier(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers sort first
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Keeps the URL-unreserved characters and writes every other byte as % plus two uppercase hex
// digits: a space, byte 0x20, gives 0x20 >> 4 = 2 and 0x20 & 15 = 0, so "x86 64" becomes
// "x86%2064".
std::string encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The next search starts after the inserted text, so a value that itself contained the placeholder
// would not be expanded again.
void replace_all(std::string& s, std::string_view what, const std::string& with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

}  // namespace

std::string Version::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  return s;
}

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  // Build metadata is cut off before the pre-release is looked for, so a "-" inside it is not
  // taken as a pre-release: "1.2.3+b-7" has no pre-release.
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split(text.substr(plus + 1), '.'))
      if (id.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  Version v;
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(text.substr(dash + 1), '.')) {
      if (!identifier_ok(id)) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  // Only digits remain once the pre-release is gone, so "v1.2.3-rc.1+build.5" ends as 1, 2, 3 with
  // pre-release "rc", "1".
  const std::vector<std::string_view> core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

// Examples: 1.0.0-alpha < 1.0.0, since a release outranks its pre-releases; 1.0.0-alpha <
// 1.0.0-alpha.1, since with equal leading identifiers the shorter list sorts lower; 1.0.0-2 <
// 1.0.0-alpha, since numeric sorts first.
int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release outranks its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (int c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

std::string fill_endpoint(std::string_view templ, std::string_view target, std::string_view arch,
                          std::string_view current_version) {
  std::string s(templ);
  replace_all(s, "{{target}}", encode(target));
  replace_all(s, "{{arch}}", encode(arch));
  replace_all(s, "{{current_version}}", encode(current_version));
  return s;
}

Status check_update_url(std::string_view text, bool allow_loopback_http) {
  auto u = url::parse(text);
  if (!u || !u->host()) return err("the update URL is not a valid URL");
  if (!u->username().empty() || !u->password().empty()) return err("the update URL carries credentials");
  if (u->scheme() == "https") return {};
  if (u->scheme() == "http" && allow_loopback_http && *u->host() == "127.0.0.1") return {};
  return err("the update URL must use https");
}

}  // namespace velmor::shell::plugins
