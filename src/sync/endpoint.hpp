#pragma once
// The HTTP side of a game's session, derived from its WebSocket URL for each transfer:
// the base URL, the access token and an optional storage backend, and the two request
// URL forms built on them. The token is a credential: no error text here carries it.
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace velmor::sync {

struct DataPlaneEndpoint {
  std::string base;   // scheme://host[:port] and the path before the last "/sync/"
  std::string token;  // percent-decoded, never empty
  std::optional<std::string> storage_backend;  // percent-decoded; may be present and empty
};

Result<DataPlaneEndpoint> data_plane_from_ws_url(std::string_view ws_url);

// Every byte but A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hex).
std::string percent_encode_query_value(std::string_view value);

// GET of a file reference: base, the server's path and query, then the token and the
// storage backend. `file_ref_url` must be a path on the base's host: it starts with one
// "/" and holds no "#", white space or control character; otherwise this fails.
Result<std::string> download_url(const DataPlaneEndpoint& endpoint, std::string_view file_ref_url);

// PUT of a raw upload of `mirror_path` into the game named `engine_game_name`.
std::string raw_upload_url(const DataPlaneEndpoint& endpoint, std::string_view engine_game_name,
                           std::string_view mirror_path, std::optional<std::string_view> expected_hash);

}  // namespace velmor::sync
