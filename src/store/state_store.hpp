#pragma once
// The local state database: game links, the outbox of unsent local edits, the
// last-synced manifest and key/value settings. One SQLite connection behind one
// blocking lock; every operation runs synchronously on the caller's thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"
#include "store/rfc3339.hpp"

struct sqlite3;

namespace velmor::store {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

struct LinkRow {
  std::string game_id;
  std::string engine_game_name;
  std::string local_path;
  std::string created_at;
  std::optional<std::string> last_synced_at;
};

// The web client's form: keys in this exact order, last_synced_at null when absent.
void to_json(nlohmann::ordered_json& j, const LinkRow& row);

// The op texts the system writes; the store keeps whatever text it is given.
inline constexpr std::string_view kOutboxPut = "put";
inline constexpr std::string_view kOutboxDelete = "delete";

struct OutboxRow {
  std::int64_t id = 0;
  std::string game_id;
  std::string op;
  std::string path;
  std::optional<std::string> encoding;
  std::optional<Bytes> content_blob;
  std::optional<std::string> expected_hash;
  std::string created_at;
  std::int64_t attempts = 0;
};

class StateStoreTestPeer;

class StateStore {
 public:
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // links
  Result<std::vector<LinkRow>> list_links();
  Result<std::optional<LinkRow>> get_link(std::string_view game_id);
  Status upsert_link(std::string_view game_id, std::string_view engine_game_name,
                     const std::filesystem::path& local_path);
  Status delete_game_rows(std::string_view game_id);
  Status mark_synced_now(std::string_view game_id);

  // app_settings
  Result<std::optional<std::string>> get_setting(std::string_view key);
  Status set_setting(std::string_view key, std::string_view value);

  // outbox
  Result<std::int64_t> enqueue_outbox(std::string_view game_id, std::string_view op, std::string_view path,
                                      const std::optional<std::string>& encoding,
                                      const std::optional<Bytes>& content,
                                      const std::optional<std::string>& expected_hash);
  // A negative maximum means no limit.
  Result<std::vector<OutboxRow>> read_outbox(std::string_view game_id, std::int64_t max_rows);
  Status bump_outbox_attempts(std::int64_t id);
  Status delete_outbox_row(std::int64_t id);

  // synced_files (the last-synced manifest)
  Result<std::optional<std::string>> get_synced_hash(std::string_view game_id, std::string_view path);
  Status put_synced_hash(std::string_view game_id, std::string_view path, std::string_view hash);
  Status drop_synced_hash(std::string_view game_id, std::string_view path);
  Result<std::int64_t> count_synced_files(std::string_view game_id);

 private:
  friend class StateStoreTestPeer;
  friend Result<std::shared_ptr<StateStore>> open_state_store();
  friend Result<std::shared_ptr<StateStore>> open_memory_store();
  explicit StateStore(sqlite3* db) : db_(db) {}

  // Runs `f(db)` under the lock. An exception escaping `f` poisons the lock for good
  // (a half-done operation may have left the tables in a state nobody expects).
  template <class F>
  auto locked(F&& f) -> decltype(f(static_cast<sqlite3*>(nullptr))) {
    std::lock_guard lk(mu_);
    if (poisoned_) return err(std::string(kPoisonedLock));
    try {
      return f(db_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  std::mutex mu_;
  bool poisoned_ = false;
  sqlite3* db_;
};

// The database file under the user's application-data folder: Velmor/sync/state.db.
Result<std::shared_ptr<StateStore>> open_state_store();
// A private, empty in-memory database with the same schema.
Result<std::shared_ptr<StateStore>> open_memory_store();

}  // namespace velmor::store
