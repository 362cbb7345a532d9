#pragma once
// The raw upload of one mirror file as an HTTP PUT beside the game's session, for files
// too large to travel inline.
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

struct PutResp {
  std::string new_hash;
};

// The body of a successful upload: {"new_hash": "..."} (other members ignored) or ["..."].
Result<PutResp> parse_put_resp(std::string_view body);

// "conflict" for 409; "write_blocked" when the body is {"detail": {"code": "write_blocked"}}.
std::optional<std::string_view> classify_upload_failure(std::uint16_t status, std::string_view text);

// The PUT of an upload and its answer: the new hash, or the call's error text ("upload
// failed: ...", "bad upload response: ..." or the server's refusal). The body is `size`
// bytes of `fd` from its current position; a failed read is the file system's text.
// The whole transfer, each read of the body included, runs on a thread of its own, so
// neither a slow disk nor a slow server holds a runtime worker, and the reads and sends
// of one transfer never change threads. Takes ownership of `fd`.
rt::Task<Result<std::string>> put_raw_body(std::string url, std::uint64_t size, int fd,
                                           net::HttpSettings settings = {});

// The new content hash the cloud holds for the file, recorded as known and as last
// synced. `settings` are the HTTP client's (defaults in the product).
rt::Task<Result<std::string>> push_local_file_raw(store::StateStore& store, SyncManager& mgr, std::string game_id,
                                                  std::string path, std::optional<std::string> expected_hash,
                                                  net::HttpSettings settings = {});

}  // namespace velmor::sync
