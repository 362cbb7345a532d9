#pragma once
// The local state database: game links, the outbox of unsent local edits, the
// last-synced manifest and key/value settings. One SQLite connection behind one
// blocking lock; every operation runs synchronously on the caller's thread.
//
// A write returns only once it is durable, and each write is all or nothing: after a
// crash at any moment the database holds every write that returned and no part of
// one that did not. Writers that arrive together share one commit (each in a
// savepoint of its own, so one write's failure is that caller's alone), and a read
// never waits behind more than the one commit in progress.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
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

  // Runs `f(db)` under the lock, outside any transaction: for reads. An exception
  // escaping `f` poisons the lock for good (a half-done operation may have left the
  // tables in a state nobody expects).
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

  // Runs `f(db)` as one write: in a savepoint of its own inside a transaction shared
  // with the writes queued beside it, returning after the commit that holds it. A
  // failed `f` leaves nothing of itself behind. An exception escaping `f` poisons the
  // lock as above and is rethrown here.
  template <class F>
  auto write(F&& f) -> decltype(f(static_cast<sqlite3*>(nullptr))) {
    using R = decltype(f(static_cast<sqlite3*>(nullptr)));
    struct Call {
      F& f;
      std::optional<R> out;
    } call{f, std::nullopt};
    PendingWrite w;
    w.call = &call;
    w.run = [](void* c, sqlite3* db) {
      auto& k = *static_cast<Call*>(c);
      k.out.emplace(k.f(db));
      return k.out->ok();
    };
    w.fail = [](void* c, std::string text) { static_cast<Call*>(c)->out.emplace(err(std::move(text))); };
    commit_with_others(w);
    return std::move(*call.out);
  }

  // One write waiting for its commit; it lives on its caller's stack.
  struct PendingWrite {
    void* call = nullptr;
    bool (*run)(void*, sqlite3*) = nullptr;   // true when the write succeeded
    void (*fail)(void*, std::string) = nullptr;
    std::exception_ptr thrown;
    bool done = false;
    std::condition_variable wake;
  };
  void commit_with_others(PendingWrite& w);
  void run_batch(PendingWrite* const* ops, std::size_t n);

  // Hands the connection out in the order it was asked for, so a read that arrives
  // while a batch runs goes before the next batch.
  class FifoLock {
   public:
    void lock() {
      std::unique_lock lk(m_);
      const std::uint64_t ticket = next_++;
      turn_.wait(lk, [&] { return serving_ == ticket; });
    }
    void unlock() {
      {
        std::lock_guard lk(m_);
        ++serving_;
      }
      turn_.notify_all();
    }

   private:
    std::mutex m_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
  };

  FifoLock mu_;
  bool poisoned_ = false;  // under mu_
  sqlite3* db_;
  std::mutex queue_mu_;
  std::deque<PendingWrite*> queue_;  // under queue_mu_; the front one leads the next batch
};

// The database file under the user's application-data folder: Velmor/sync/state.db.
Result<std::shared_ptr<StateStore>> open_state_store();
// A private, empty in-memory database with the same schema.
Result<std::shared_ptr<StateStore>> open_memory_store();

}  // namespace velmor::store
