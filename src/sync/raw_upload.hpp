#pragma once
// The raw upload of one mirror file as an HTTP PUT beside the game's session, for files
// too large to travel inline.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "runtime/result.hpp"
#include "runtime/select.hpp"
#include "store/state_store.hpp"
#include "sync/sync_manager.hpp"

namespace velmor::sync {

// The largest read of the upload's body (see bench/dataplane for why it is not smaller).
inline constexpr std::size_t kUploadPiece = 256 * 1024;

struct PutResp {
  std::string new_hash;
};

// The body of a successful upload: {"new_hash": "..."} (other members ignored) or ["..."].
Result<PutResp> parse_put_resp(std::string_view body);

// "conflict" for 409; "write_blocked" when the body is {"detail": {"code": "write_blocked"}}.
std::optional<std::string_view> classify_upload_failure(std::uint16_t status, std::string_view text);

// The upload's body: reads `fd` from its current position, each read of at most `piece`
// bytes on the runtime's blocking pool, so a slow disk holds no worker. Takes ownership
// of `fd`; a failed read is the file system's text.
std::unique_ptr<net::BodySource> file_body_source(int fd, std::size_t piece = kUploadPiece);

// The new content hash the cloud holds for the file, recorded as known and as last
// synced. `settings` are the HTTP client's (defaults in the product).
rt::Task<Result<std::string>> push_local_file_raw(store::StateStore& store, SyncManager& mgr, std::string game_id,
                                                  std::string path, std::optional<std::string> expected_hash,
                                                  net::HttpSettings settings = {});

}  // namespace velmor::sync
