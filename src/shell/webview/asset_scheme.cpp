/*
 * Turns a request path into an asset response: serve_asset percent-decodes the path, puts it into
 * the table's form with table_path, and tries the file itself, then the same path plus ".html",
 * then plus "/index.html". When none of these is found, or the path cannot be decoded, it serves
 * "/index.html" instead, and answers 404 only when that is missing as well. The served path picks
 * the MIME type through mime_for_path. Pages ending in ".html" also get a policy from
 * policy_with_hashes, which adds that page's script and style hashes to the given policy.
 */
#include "shell/webview/asset_scheme.hpp"

#include <glib.h>

#include <array>
#include <cctype>
#include <memory>
#include <utility>

#include "log/log.hpp"
#include "runtime/ascii.hpp"

namespace velmor::shell {
namespace {

// Log target for the "not found" debug line written in serve_asset.
constexpr std::string_view kTarget = "velmor::shell";

struct MimeEntry {
  std::string_view ext;
  std::string_view mime;
};

// Extensions are matched case-insensitively and in this order, so the first entry that matches
// decides the type.
constexpr std::array kMimeTypes = {
    MimeEntry{"html", "text/html"},         MimeEntry{"htm", "text/html"},
    MimeEntry{"js", "text/javascript"},     MimeEntry{"mjs", "text/javascript"},
    MimeEntry{"css", "text/css"},           MimeEntry{"json", "application/json"},
    MimeEntry{"map", "application/json"},   MimeEntry{"wasm", "application/wasm"},
    MimeEntry{"txt", "text/plain"},         MimeEntry{"xml", "application/xml"},
    MimeEntry{"svg", "image/svg+xml"},      MimeEntry{"png", "image/png"},
    MimeEntry{"jpg", "image/jpeg"},         MimeEntry{"jpeg", "image/jpeg"},
    MimeEntry{"gif", "image/gif"},          MimeEntry{"webp", "image/webp"},
    MimeEntry{"avif", "image/avif"},        MimeEntry{"ico", "image/x-icon"},
    MimeEntry{"woff2", "font/woff2"},       MimeEntry{"woff", "font/woff"},
    MimeEntry{"ttf", "font/ttf"},           MimeEntry{"otf", "font/otf"},
    MimeEntry{"mp4", "video/mp4"},          MimeEntry{"webm", "video/webm"},
    MimeEntry{"mp3", "audio/mpeg"},         MimeEntry{"wav", "audio/wav"},
};

// The path as bytes; none when an escape is broken or would give a NUL.
std::optional<std::string> percent_decode(std::string_view s) {
  // g_uri_unescape_string needs a NUL-terminated string, and a string_view may not end in one, so
  // the path is copied first.
  const std::string text(s);
  gchar* decoded = g_uri_unescape_string(text.c_str(), nullptr);
  if (!decoded) return std::nullopt;
  std::string out(decoded);
  g_free(decoded);
  return out;
}

// The table's form of a path: a leading "/" and one "/" between the names.
std::string table_path(std::string_view path) {
  // Runs of slashes collapse and leading or trailing ones vanish, e.g. "//a///b/" gives "/a/b";
  // both "" and "/" give "".
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    if (end > i) {
      out.push_back('/');
      out.append(path.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

// The size check comes first, so a suffix longer than s never reaches substr.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Each char is cast to unsigned char so that bytes above 127 do not reach isspace as negative
// values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

// Only the last path segment is searched for a dot, so "/a.b/c" has no extension. "/js/app.min.JS"
// gives "text/javascript", and "file." gives an empty extension. Both of those end up as
// octet-stream.
std::string_view mime_for_path(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot + 1);
    for (const MimeEntry& e : kMimeTypes)
      if (ascii_iequals(e.ext, ext)) return e.mime;
  }
  return "application/octet-stream";
}

// Hashes are gathered per directive as " expr1 expr2", each with a leading space. They are then
// appended to every script-src or style-src found in the policy.
std::string policy_with_hashes(std::string_view policy, const std::vector<context::CspHash>& hashes) {
  std::string script, style;
  for (const context::CspHash& h : hashes) {
    std::string& to = h.directive == context::CspDirective::Script ? script : style;
    to += ' ';
    to += h.expression;
  }
  std::vector<std::string> directives;
  bool had_script = false, had_style = false;
  size_t i = 0;
  // The test is "<=" rather than "<" so the piece after the last ';' is also read. For an empty
  // policy, one pass finds an empty piece and i becomes 1, which ends the loop.
  while (i <= policy.size()) {
    size_t end = policy.find(';', i);
    if (end == std::string_view::npos) end = policy.size();
    const std::string_view d = trim(policy.substr(i, end - i));
    i = end + 1;
    // Empty pieces from ";;" or a trailing ';' are dropped, and the rest are rejoined with "; ".
    if (d.empty()) continue;
    // The directive name runs up to the first space or tab and is compared case-insensitively. For
    // "script-src 'self'" with hash H, the result is "script-src 'self' H".
    const std::string_view name = d.substr(0, d.find_first_of(" \t"));
    std::string text(d);
    if (ascii_iequals(name, "script-src")) {
      text += script;
      had_script = true;
    } else if (ascii_iequals(name, "style-src")) {
      text += style;
      had_style = true;
    }
    directives.push_back(std::move(text));
  }
  // A directive is added only when the policy lacks it and hashes exist for it. For example, an
  // empty policy with one style hash H gives "style-src H".
  if (!had_script && !script.empty()) directives.push_back("script-src" + script);
  if (!had_style && !style.empty()) directives.push_back("style-src" + style);
  std::string out;
  for (const std::string& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

// The response path is the asset actually served, not the one requested, so the MIME type and
// policy follow the fallback page.
AssetResponse serve_asset(const context::AssetTable& assets, std::string_view policy,
                          std::string_view request_path) {
  AssetResponse out;
  std::optional<std::vector<unsigned char>> body;
  // A path with a broken escape names no file, so the client's index answers it.
  std::optional<std::string> path = percent_decode(request_path);
  // base starts as the raw request so the log line has something to show when decoding fails.
  std::string base(request_path);
  if (path) {
    // One trailing slash is dropped before the suffixes are added, because otherwise "/docs/"
    // would try "/docs/.html". With it dropped, the tries are "/docs", "/docs.html" and
    // "/docs/index.html".
    if (!path->empty() && path->back() == '/') path->pop_back();
    base = table_path(*path);
    // The root path "/" normalises to "", and that maps to "/index.html".
    const std::string candidates[] = {base.empty() ? "/index.html" : base, table_path(*path + ".html"),
                                      table_path(*path + "/index.html")};
    for (const std::string& c : candidates) {
      // The first candidate the table holds wins, and the later ones are not looked up.
      if ((body = assets.get(c))) {
        out.path = c;
        break;
      }
    }
  }
  // This fallback lets client-side routes such as "/settings/profile" load the app's index page.
  if (!body) {
    log::debug(kTarget, "asset " + base + " not found; fallback to index.html");
    out.path = "/index.html";
    body = assets.get(out.path);
  }
  // A 404 has an empty body and is labelled text/plain.
  if (!body) {
    out.status = 404;
    out.mime = "text/plain";
    return out;
  }
  out.body = std::move(*body);
  out.mime = std::string(mime_for_path(out.path));
  // The hashes come from the page actually served, so a fallback gets the index page's hashes.
  if (ends_with(out.path, ".html")) out.csp = policy_with_hashes(policy, assets.hashes_for_page(out.path));
  return out;
}

}  // namespace velmor::shell
