#pragma once
// Serves the embedded web client under the velmor-app scheme. Any path that names no file
// (a route of the client, a file whose stream is corrupt) gets "index.html"; only a table
// without "index.html" answers 404. HTML pages carry the content security policy with
// their own hashes; nothing else does. Nothing is copied or decompressed ahead of a request.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_table.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace velmor::shell {

inline constexpr std::string_view kAssetSchemeName = "velmor-app";

struct AssetResponse {
  int status = 200;  // 200, or 404 when not even index.html is there
  std::string path;  // the table path that was served, "/index.html"
  std::string mime;
  std::vector<unsigned char> body;
  std::optional<std::string> csp;  // the Content-Security-Policy header, .html only
};

// The MIME type of a file by its extension; "application/octet-stream" when unknown.
std::string_view mime_for_path(std::string_view path);

// `policy` with the hashes added to script-src and style-src by their directive.
std::string policy_with_hashes(std::string_view policy, const std::vector<context::CspHash>& hashes);

// The answer to a request for `request_path` (the URL's path, percent-encoded as sent).
AssetResponse serve_asset(const context::AssetTable& assets, std::string_view policy,
                          std::string_view request_path);

// Registers the scheme on `context` (secure, CORS-enabled, local) and serves from
// `assets`, which must outlive the context. Main thread, before the first view loads.
void register_asset_scheme(WebKitWebContext* context, const context::AssetTable* assets, std::string policy);

}  // namespace velmor::shell
