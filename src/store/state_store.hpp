#pragma once
// The local state database: game links, the outbox of unsent local edits, the
// last-synced manifest and key/value settings. One SQLite connection behind one
// lock, its statements prepared once and reused.
//
// A write returns only once it is durable, and each write is all or nothing: after a
// crash at any moment the database holds every write that returned and no part of
// one that did not. Writers that arrive together share one commit (each in a
// savepoint of its own, so one write's failure is that caller's alone), and a read
// never waits behind more than the one commit in progress. A commit that another
// program's lock keeps out fails its writes together, after one busy wait. When SQLite
// ends a shared commit itself (a full disk, an I/O error), each of its writes runs again
// in a commit of its own; a write of many rows is a write per row, so a row too large
// for the disk is refused alone and the rows ahead of it are stored.
//
// Every operation can be called from any thread and blocks it until done. A task on
// the runtime's workers uses the `_async` forms instead: they wait without holding
// the worker, so many tasks can have calls outstanding and their writes share a
// commit.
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
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/this_coro.hpp>

#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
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

// One outbox row to insert.
struct OutboxInsert {
  std::string op;
  std::string path;
  std::optional<std::string> encoding;
  std::optional<Bytes> content;
  std::optional<std::string> expected_hash;
};
// The ids of the rows inserted, in order, and the text of the insert that stopped the
// rest, if one did.
struct OutboxInserted {
  std::vector<std::int64_t> ids;
  std::optional<std::string> refused;
};

// One bounded read of a game's outbox, and whether rows beyond its last one remain.
struct OutboxBatch {
  std::vector<OutboxRow> rows;
  bool more = false;
};

class StateStoreTestPeer;
class Statements;

// The store's connection as its operations reach it: SQLite's handle, which it stands
// for, and the statements kept prepared on it. Used under the store's lock only.
struct Connection {
  sqlite3* db;
  Statements* statements;
  operator sqlite3*() const { return db; }
};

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
  // Each row in order, each a write of its own queued together (so they share a commit
  // when they can): one that fails is left out with every row after it, and the rows
  // before it stay. The ids are those of rows stored; none is ever given twice.
  Result<OutboxInserted> enqueue_outbox_rows(std::string_view game_id, const std::vector<OutboxInsert>& rows);
  // A negative maximum means no limit.
  Result<std::vector<OutboxRow>> read_outbox(std::string_view game_id, std::int64_t max_rows);
  // The same, of the rows whose id is above `after_id`.
  Result<std::vector<OutboxRow>> read_outbox_after(std::string_view game_id, std::int64_t after_id,
                                                   std::int64_t max_rows);
  // The same, bounded by content as well: a row whose content would take the rows' content
  // past `max_bytes` waits for the next read, unless it is the first row, which always
  // comes. `more` says whether rows above the last one returned remain.
  Result<OutboxBatch> read_outbox_bounded(std::string_view game_id, std::int64_t after_id, std::int64_t max_rows,
                                          std::size_t max_bytes);
  // The rows of `ids` in one read, in their order; none for a row that is gone.
  Result<std::vector<std::optional<OutboxRow>>> get_outbox_rows(const std::vector<std::int64_t>& ids);
  Status bump_outbox_attempts(std::int64_t id);
  Status delete_outbox_row(std::int64_t id);
  // Each row in turn, one statement each, as one write: all of them or none.
  Status delete_outbox_rows(const std::vector<std::int64_t>& ids);

  // synced_files (the last-synced manifest)
  Result<std::optional<std::string>> get_synced_hash(std::string_view game_id, std::string_view path);
  Status put_synced_hash(std::string_view game_id, std::string_view path, std::string_view hash);
  Status drop_synced_hash(std::string_view game_id, std::string_view path);
  Result<std::int64_t> count_synced_files(std::string_view game_id);

  // The same operations for a task: the task is suspended, never its worker thread.
  rt::Task<Result<std::optional<LinkRow>>> get_link_async(std::string game_id);
  rt::Task<Result<std::optional<std::string>>> get_synced_hash_async(std::string game_id, std::string path);
  rt::Task<Status> put_synced_hash_async(std::string game_id, std::string path, std::string hash);
  // put_synced_hash of each (path, hash) in order, each a write of its own queued
  // together: the first row that fails ends it with that row's error text, and the rows
  // before it stay.
  rt::Task<Status> put_synced_hashes_async(std::string game_id,
                                           std::vector<std::pair<std::string, std::string>> rows);
  rt::Task<Status> drop_synced_hash_async(std::string game_id, std::string path);
  // Each (path, hash) in order, each a write of its own queued together: put, or dropped
  // when it has no hash. A row that fails is left as it was and the rest go on; the result
  // is the first failure.
  rt::Task<Status> update_synced_hashes_async(std::string game_id,
                                              std::vector<std::pair<std::string, std::optional<std::string>>> rows);
  rt::Task<Result<std::int64_t>> count_synced_files_async(std::string game_id);

 private:
  friend class StateStoreTestPeer;
  friend Result<std::shared_ptr<StateStore>> open_state_store();
  friend Result<std::shared_ptr<StateStore>> open_memory_store();
  explicit StateStore(sqlite3* db);

  // Runs `f(db)` under the lock on the calling thread, outside any transaction: for
  // reads. An exception escaping `f` poisons the lock for good (a half-done operation
  // may have left the tables in a state nobody expects).
  template <class F>
  auto locked(F&& f) -> decltype(f(std::declval<Connection&>())) {
    std::lock_guard lk(mu_);
    if (poisoned_) return err(std::string(kPoisonedLock));
    try {
      return f(conn_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // One call handed to the store's thread. The caller and the queue share it, so a call
  // whose task was dropped (the runtime stopping) still has somewhere to put its result.
  struct Queued {
    virtual ~Queued() = default;
    virtual bool run(Connection& db) = 0;     // true when the call succeeded
    virtual void fail(std::string text) = 0;   // its result is this error text
    virtual void finish() = 0;                 // the caller may take its result now
    bool write = false;
    std::exception_ptr thrown;
    // A row of a many-row write: whether each of its rows holds (is stored, or goes in the
    // commit being made), by its place; with `stops`, a row runs only behind one that
    // holds. Store thread only.
    std::shared_ptr<std::vector<char>> rows;
    std::size_t row = 0;
    bool stops = false;
    bool behind_a_failure() const { return stops && row > 0 && !(*rows)[row - 1]; }
    void settle(bool holds) {
      if (rows) (*rows)[row] = holds;
    }
    // Where a task's call is finished, so that waking many tasks is not the store
    // thread's work (nowhere once the task's runtime has ended); a blocking caller is
    // woken from the store's thread.
    std::optional<rt::GatedExecutor> finish_on;
  };
  template <class F, class R>
  struct Call : Queued {
    explicit Call(F fn) : f(std::forward<F>(fn)) {}
    bool run(Connection& db) override {
      this->settle(false);
      if (this->behind_a_failure()) {
        out.emplace(err("not written: a row before it was refused"));
        return false;
      }
      const bool ok = out.emplace(f(db)).ok();
      this->settle(ok);
      return ok;
    }
    void fail(std::string text) override {
      out.emplace(err(std::move(text)));
      this->settle(false);
    }
    R take() {
      if (thrown) std::rethrow_exception(thrown);
      return std::move(*out);
    }
    F f;
    std::optional<R> out;
  };
  template <class F, class R>
  struct BlockingCall final : Call<F, R> {
    using Call<F, R>::Call;
    void finish() override {
      std::lock_guard lk(m);
      done = true;
      cv.notify_one();
    }
    void wait() {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return done; });
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  template <class F, class R>
  struct AsyncCall final : Call<F, R> {
    using Call<F, R>::Call;
    void finish() override { waker.wake(); }
    rt::Waker waker;
  };

  // Runs `f(db)` as one write: in a savepoint of its own inside a transaction shared
  // with the writes queued beside it, returning after the commit that holds it. A
  // failed `f` leaves nothing of itself behind. An exception escaping `f` poisons the
  // lock as above and is rethrown here.
  template <class F>
  auto write(F&& f) -> decltype(f(std::declval<Connection&>())) {
    using R = decltype(f(std::declval<Connection&>()));
    auto call = std::make_shared<BlockingCall<F&, R>>(f);
    call->write = true;
    submit(call);
    call->wait();
    return call->take();
  }

  // `f(db)` on the store's thread, as a read (`write` false: under the lock, outside
  // any transaction) or as a write (as `write` above), without blocking the task's thread.
  template <class F>
  auto queued(bool write, F f) -> rt::Task<decltype(f(std::declval<Connection&>()))> {
    using R = decltype(f(std::declval<Connection&>()));
    auto call = std::make_shared<AsyncCall<F, R>>(std::move(f));
    call->write = write;
    call->finish_on.emplace(co_await boost::asio::this_coro::executor);
    submit(call);
    co_await call->waker.wait();
    co_return call->take();
  }

  // `f(db, i)` for each i below `n`, each a write of its own, queued together so that they
  // share a commit when they can. With `stop`, a row runs only when the row before it holds
  // and otherwise fails. Blocks until all are done; their results in order.
  template <class F>
  auto write_rows(std::size_t n, bool stop, F f) -> std::vector<decltype(f(std::declval<Connection&>(), 0))> {
    auto calls = row_calls<BlockingCall>(n, stop, std::move(f));
    submit_all(calls);
    std::vector<decltype(f(std::declval<Connection&>(), 0))> out;
    out.reserve(n);
    for (auto& call : calls) {
      call->wait();
      out.push_back(call->take());
    }
    return out;
  }

  // The same for a task, waiting without holding its thread.
  template <class F>
  auto queued_rows(std::size_t n, bool stop, F f)
      -> rt::Task<std::vector<decltype(f(std::declval<Connection&>(), 0))>> {
    auto calls = row_calls<AsyncCall>(n, stop, std::move(f));
    const rt::GatedExecutor ex(co_await boost::asio::this_coro::executor);
    for (auto& call : calls) call->finish_on.emplace(ex);
    submit_all(calls);
    std::vector<decltype(f(std::declval<Connection&>(), 0))> out;
    out.reserve(n);
    for (auto& call : calls) {
      co_await call->waker.wait();
      out.push_back(call->take());
    }
    co_return out;
  }

  // One call of kind `C` for each row of a many-row write, sharing `f`.
  template <template <class, class> class C, class F>
  static auto row_calls(std::size_t n, bool stop, F f) {
    using R = decltype(f(std::declval<Connection&>(), 0));
    auto shared = std::make_shared<F>(std::move(f));
    auto rows = std::make_shared<std::vector<char>>(n, 0);
    std::vector<std::shared_ptr<C<RowOf<F>, R>>> calls;
    calls.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto call = std::make_shared<C<RowOf<F>, R>>(RowOf<F>{shared, i});
      call->write = true;
      call->rows = rows;
      call->row = i;
      call->stops = stop;
      calls.push_back(std::move(call));
    }
    return calls;
  }

  // Queues the calls under one hold of the queue, so that no other call comes between them.
  template <class C>
  void submit_all(const std::vector<std::shared_ptr<C>>& calls) {
    {
      std::lock_guard q(queue_mu_);
      for (const auto& call : calls) queue_.push_back(call);
    }
    queued_.notify_one();
  }

  // Row `i` of a many-row write, which the calls of its rows share.
  template <class F>
  struct RowOf {
    std::shared_ptr<F> f;
    std::size_t i;
    auto operator()(Connection& db) { return (*f)(db, i); }
  };

  using Calls = std::vector<std::shared_ptr<Queued>>;
  void submit(std::shared_ptr<Queued> call);
  // The store's thread: runs what is queued, round by round, until the store goes.
  void serve();
  // Moves the queued reads out of the queue, and into `writes` (when given) up to one
  // batch of the queued writes. Under queue_mu_.
  Calls take_queued(Calls* writes);
  void run_reads(const Calls& reads);
  // Tells each caller its call is done.
  static void finish_all(Calls calls);
  struct BatchEnd {
    bool lost = false;                   // nothing of it is stored, for a cause that can be one write's own
    std::optional<std::string> refused;  // another connection's lock kept it out: each write has this text
  };
  // Runs the writes in one transaction, each in a savepoint of its own.
  BatchEnd run_batch(const Calls& ops);
  // Runs each write of a lost batch again in a commit of its own, and answers the reads
  // queued meanwhile between them.
  void run_each_again(Calls writes);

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
  std::unique_ptr<Statements> statements_;  // finalised before the connection is closed
  Connection conn_;
  std::mutex queue_mu_;
  std::condition_variable queued_;                // the store's thread waits here
  std::deque<std::shared_ptr<Queued>> queue_;     // under queue_mu_
  std::size_t committing_ = 0;                    // under queue_mu_: writes of the batch running
  bool stopping_ = false;                         // under queue_mu_
  std::thread thread_;                            // last: it starts once the rest is made
};

// The database file under the user's application-data folder: Velmor/sync/state.db.
Result<std::shared_ptr<StateStore>> open_state_store();
// A private, empty in-memory database with the same schema.
Result<std::shared_ptr<StateStore>> open_memory_store();

}  // namespace velmor::store
