#include "store/state_store.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>

#include "platform/known_folders.hpp"

namespace velmor::store {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

constexpr int kBusyTimeoutMs = 5000;

// Applied on every open; IF NOT EXISTS keeps existing tables (and extra ones) as they are.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS links (game_id TEXT PRIMARY KEY, engine_game_name TEXT NOT NULL, local_path TEXT NOT NULL, created_at TEXT NOT NULL, last_synced_at TEXT);
CREATE TABLE IF NOT EXISTS outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, game_id TEXT NOT NULL, op TEXT NOT NULL, path TEXT NOT NULL, encoding TEXT, content_blob BLOB, expected_hash TEXT, created_at TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS idx_outbox_game ON outbox(game_id);
CREATE TABLE IF NOT EXISTS synced_files (game_id TEXT NOT NULL, path TEXT NOT NULL, hash TEXT NOT NULL, PRIMARY KEY (game_id, path));
CREATE TABLE IF NOT EXISTS app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql";

std::string errmsg(sqlite3* db) { return sqlite3_errmsg(db); }

// ---- statements -------------------------------------------------------------

struct Blob {
  const Bytes* bytes;
};
using Param = std::variant<std::monostate, std::string_view, std::int64_t, Blob>;

Param opt_text(const std::optional<std::string>& v) { return v ? Param(std::string_view(*v)) : Param(); }
Param opt_blob(const std::optional<Bytes>& v) { return v ? Param(Blob{&*v}) : Param(); }

}  // namespace

// The statements of one connection, each prepared at its first use and kept until the
// connection closes: parsing is a good part of a short statement's cost.
class Statements {
 public:
  struct Kept {
    sqlite3_stmt* st = nullptr;
    bool in_use = false;
  };
  explicit Statements(sqlite3* db) : db_(db) {}
  ~Statements() {
    for (auto& [sql, kept] : kept_) sqlite3_finalize(kept.st);
  }
  Statements(const Statements&) = delete;
  Statements& operator=(const Statements&) = delete;

  // The kept statement for `sql`, or null with the connection's error when it does not
  // prepare (a failure is not kept: the tables may change).
  Kept* find(std::string_view sql) {
    if (auto it = kept_.find(sql); it != kept_.end()) return &it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(st);
      return nullptr;
    }
    return &kept_.emplace(std::string(sql), Kept{st, false}).first->second;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* db_;
  std::unordered_map<std::string, Kept, Hash, std::equal_to<>> kept_;  // node-based: a Kept never moves
};

namespace {

// One use of a prepared statement: a kept one is reset and its bindings cleared when the
// use ends (so that it holds no read of the file and no pointer to the caller's values);
// one of its own is finalised.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)), kept_(std::exchange(o.kept_, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() {
    if (!kept_) {
      sqlite3_finalize(st_);
      return;
    }
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    kept_->in_use = false;
  }

  static Result<Stmt> prepare(Connection& db, std::string_view sql, std::initializer_list<Param> params) {
    Statements::Kept* kept = db.statements->find(sql);
    if (!kept) return err(errmsg(db));
    Stmt s = kept->in_use ? Stmt(db, nullptr) : Stmt(db, kept->st, kept);
    if (!s.st_) {
      // Already in use further up the stack: a statement of its own for this use.
      if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s.st_, nullptr) != SQLITE_OK)
        return err(errmsg(db));
    }
    int i = 1;
    for (const Param& p : params) {
      if (!s.bind(i++, p)) return err(errmsg(db));
    }
    return s;
  }

  sqlite3* db() const { return db_; }

  // True when a row is ready, false when the statement is done.
  Result<bool> step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return err(errmsg(db_));
  }

  Result<std::int64_t> int64(int col) {
    if (auto e = check(col, SQLITE_INTEGER, false); !e.ok()) return std::move(e).take_error();
    return static_cast<std::int64_t>(sqlite3_column_int64(st_, col));
  }
  Result<std::string> text(int col) {
    if (auto e = check(col, SQLITE_TEXT, false); !e.ok()) return std::move(e).take_error();
    return text_at(col);
  }
  Result<std::optional<std::int64_t>> opt_int64(int col) {
    if (auto e = check(col, SQLITE_INTEGER, true); !e.ok()) return std::move(e).take_error();
    if (sqlite3_column_type(st_, col) == SQLITE_NULL) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(sqlite3_column_int64(st_, col));
  }
  Result<std::optional<std::string>> opt_text(int col) {
    if (auto e = check(col, SQLITE_TEXT, true); !e.ok()) return std::move(e).take_error();
    if (sqlite3_column_type(st_, col) == SQLITE_NULL) return std::optional<std::string>();
    return std::optional<std::string>(text_at(col));
  }

 private:
  bool bind(int i, const Param& p) {
    int rc = SQLITE_OK;
    if (auto* t = std::get_if<std::string_view>(&p)) {
      // A null pointer would bind NULL, so an empty text gets a real one.
      rc = sqlite3_bind_text64(st_, i, t->empty() ? "" : t->data(), t->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (auto* n = std::get_if<std::int64_t>(&p)) {
      rc = sqlite3_bind_int64(st_, i, *n);
    } else if (auto* b = std::get_if<Blob>(&p)) {
      // Empty content is a zero-length BLOB, never NULL.
      rc = b->bytes->empty() ? sqlite3_bind_zeroblob(st_, i, 0)
                             : sqlite3_bind_blob64(st_, i, b->bytes->data(), b->bytes->size(), SQLITE_STATIC);
    } else {
      rc = sqlite3_bind_null(st_, i);
    }
    return rc == SQLITE_OK;
  }

  std::string text_at(int col) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(p, static_cast<size_t>(n)) : std::string();
  }

  static const char* type_name(int type) {
    switch (type) {
      case SQLITE_INTEGER: return "integer";
      case SQLITE_FLOAT: return "real";
      case SQLITE_TEXT: return "text";
      case SQLITE_BLOB: return "blob";
      default: return "null";
    }
  }

  Status check(int col, int want, bool nullable) {
    int type = sqlite3_column_type(st_, col);
    if (type == want || (nullable && type == SQLITE_NULL)) return {};
    const char* name = sqlite3_column_name(st_, col);
    return err(std::string("invalid column type ") + type_name(type) + " at index " + std::to_string(col) + " (" +
               (name ? name : "?") + "), expected " + type_name(want));
  }

  Stmt(sqlite3* db, sqlite3_stmt* st, Statements::Kept* kept) : db_(db), st_(st), kept_(kept) { kept_->in_use = true; }

  sqlite3* db_;
  sqlite3_stmt* st_;
  Statements::Kept* kept_ = nullptr;
};

// Runs a statement that returns no rows.
Status exec(Connection& db, std::string_view sql, std::initializer_list<Param> params) {
  auto st = Stmt::prepare(db, sql, params);
  if (!st) return std::move(st).take_error();
  for (;;) {
    auto r = st->step();
    if (!r) return std::move(r).take_error();
    if (!*r) return {};
  }
}

// Reads the first row with `read`, or absent when there is none.
template <class T, class Read>
Result<std::optional<T>> query_one(Connection& db, std::string_view sql, std::initializer_list<Param> params,
                                   Read read) {
  auto st = Stmt::prepare(db, sql, params);
  if (!st) return std::move(st).take_error();
  auto r = st->step();
  if (!r) return std::move(r).take_error();
  if (!*r) return std::optional<T>();
  Result<T> v = read(*st);
  if (!v) return std::move(v).take_error();
  return std::optional<T>(std::move(v).value());
}

// Reads every row with `read`; one bad row fails the whole call.
template <class T, class Read>
Result<std::vector<T>> query_all(Connection& db, std::string_view sql, std::initializer_list<Param> params,
                                 Read read) {
  auto st = Stmt::prepare(db, sql, params);
  if (!st) return std::move(st).take_error();
  std::vector<T> out;
  for (;;) {
    auto r = st->step();
    if (!r) return std::move(r).take_error();
    if (!*r) return out;
    Result<T> v = read(*st);
    if (!v) return std::move(v).take_error();
    out.push_back(std::move(v).value());
  }
}

// Reads one column into row.<field>, or ends the row read with the column's error.
#define VELMOR_TRY_SET(field, expr)                      \
  do {                                                   \
    auto field##_r = (expr);                             \
    if (!field##_r) return std::move(field##_r).take_error(); \
    row.field = std::move(field##_r.value());            \
  } while (0)

Result<LinkRow> read_link(Stmt& st) {
  LinkRow row;
  VELMOR_TRY_SET(game_id, st.text(0));
  VELMOR_TRY_SET(engine_game_name, st.text(1));
  VELMOR_TRY_SET(local_path, st.text(2));
  VELMOR_TRY_SET(created_at, st.text(3));
  VELMOR_TRY_SET(last_synced_at, st.opt_text(4));
  return row;
}

// The columns read_outbox_row reads, in its order: of the content only its type, as the
// content itself is read by read_content.
#define VELMOR_OUTBOX_COLUMNS \
  "id, game_id, op, path, encoding, typeof(content_blob), expected_hash, created_at, attempts"

// A row's content by a handle of its own, straight into the row's buffer: selected as a
// column, SQLite would first copy it whole into memory of its own (a put is megabytes).
// Its column holds the content's type.
Result<std::optional<Bytes>> read_content(Stmt& st, int type_col, std::int64_t id) {
  auto type = st.text(type_col);
  if (!type) return std::move(type).take_error();
  if (*type == "null") return std::optional<Bytes>();
  if (*type != "blob")
    return err("invalid column type " + *type + " at index " + std::to_string(type_col) +
               " (content_blob), expected blob");
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(st.db(), "main", "outbox", "content_blob", id, 0, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    return err(errmsg(st.db()));
  }
  Bytes bytes(static_cast<std::size_t>(sqlite3_blob_bytes(blob)));
  const int rc = bytes.empty() ? SQLITE_OK : sqlite3_blob_read(blob, bytes.data(), static_cast<int>(bytes.size()), 0);
  sqlite3_blob_close(blob);
  if (rc != SQLITE_OK) return err(errmsg(st.db()));
  return std::optional<Bytes>(std::move(bytes));
}

Result<OutboxRow> read_outbox_row(Stmt& st) {
  OutboxRow row;
  VELMOR_TRY_SET(id, st.int64(0));
  VELMOR_TRY_SET(game_id, st.text(1));
  VELMOR_TRY_SET(op, st.text(2));
  VELMOR_TRY_SET(path, st.text(3));
  VELMOR_TRY_SET(encoding, st.opt_text(4));
  VELMOR_TRY_SET(content_blob, read_content(st, 5, row.id));
  VELMOR_TRY_SET(expected_hash, st.opt_text(6));
  VELMOR_TRY_SET(created_at, st.text(7));
  VELMOR_TRY_SET(attempts, st.int64(8));
  return row;
}

Result<std::string> read_text0(Stmt& st) { return st.text(0); }

// ---- opening ----------------------------------------------------------------

// Runs the batch statement by statement, each prepared from the rest of the text.
Status apply_schema(sqlite3* db) {
  const char* rest = kSchema;
  while (rest && *rest) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, rest, -1, &raw, &tail) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return err(errmsg(db));
    }
    rest = tail;
    if (!raw) continue;  // only white space was left
    Stmt st(db, raw);
    for (;;) {
      auto r = st.step();
      if (!r) return std::move(r).take_error();
      if (!*r) break;
    }
  }
  return {};
}

Result<sqlite3*> open_connection(const std::string& name) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? errmsg(db) : std::string(sqlite3_errstr(rc));
    sqlite3_close(db);
    return err(msg + ": " + name);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (auto s = apply_schema(db); !s) {
    sqlite3_close(db);
    return std::move(s).take_error();
  }
  return db;
}

// UTF-8 text of a native path; each maximal invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    size_t k = 1;
    if (len != 0) {
      for (; k < len && i + k < n; ++k) {
        unsigned char c = byte(i + k);
        bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) break;
      }
    }
    if (len != 0 && k == len) {
      out.append(s.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    i += k;
  }
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const LinkRow& row) {
  j = nlohmann::ordered_json::object();
  j["game_id"] = row.game_id;
  j["engine_game_name"] = row.engine_game_name;
  j["local_path"] = row.local_path;
  j["created_at"] = row.created_at;
  j["last_synced_at"] = row.last_synced_at ? nlohmann::ordered_json(*row.last_synced_at) : nullptr;
}

Result<std::shared_ptr<StateStore>> open_state_store() {
  auto base = platform::app_data_dir();
  if (!base) return err("Cannot resolve app data directory");
  std::filesystem::path dir = *base / "Velmor" / "sync";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err(ec.message() + ": " + dir.string());
  auto db = open_connection((dir / "state.db").string());
  if (!db) return std::move(db).take_error();
  return std::shared_ptr<StateStore>(new StateStore(*db));
}

Result<std::shared_ptr<StateStore>> open_memory_store() {
  auto db = open_connection(":memory:");
  if (!db) return std::move(db).take_error();
  return std::shared_ptr<StateStore>(new StateStore(*db));
}

StateStore::StateStore(sqlite3* db)
    : db_(db), statements_(std::make_unique<Statements>(db)), conn_{db, statements_.get()} {
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "velmor-store");
    serve();
  });
}

StateStore::~StateStore() {
  {
    std::lock_guard q(queue_mu_);
    stopping_ = true;
  }
  queued_.notify_one();
  thread_.join();
  statements_.reset();  // a connection with statements left does not close
  sqlite3_close(db_);
}

// ---- the store's thread: reads, and writes sharing a commit ------------------

namespace {

// The most writes one commit holds, so that a batch's commit stays short; the rows of a
// write of many rows go whole, as one commit when nothing fails.
constexpr std::size_t kMaxBatch = 256;

Status plain_exec(Connection& db, const char* sql) { return exec(db, sql, {}); }

// The failure just reported: another connection holds the file.
bool refused_for_lock(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db) & 0xff;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// The failure just reported can come of one write's own data: the disk filled up, or an
// I/O error ended the transaction.
bool may_be_one_writes(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db) & 0xff;
  return code == SQLITE_FULL || code == SQLITE_IOERR;
}

}  // namespace

void StateStore::submit(std::shared_ptr<Queued> call) {
  {
    std::lock_guard q(queue_mu_);
    queue_.push_back(std::move(call));
  }
  queued_.notify_one();
}

// Tasks are woken from their own executor, one job for the lot, so that the store's
// thread goes back to the connection at once. A call that outlived its task's runtime
// (queued when the program quit) is done all the same, and nobody is told.
void StateStore::finish_all(Calls calls) {
  Calls tasks;  // all for one executor
  auto hand_over = [&tasks] {
    if (tasks.empty()) return;
    const rt::GatedExecutor ex = *tasks.front()->finish_on;
    ex.post([t = std::move(tasks)] {
      for (auto& c : t) c->finish();
    });
    tasks.clear();
  };
  for (auto& call : calls) {
    if (!call->finish_on) {
      call->finish();
      continue;
    }
    if (!tasks.empty() && *tasks.front()->finish_on != *call->finish_on) hand_over();
    tasks.push_back(std::move(call));
  }
  hand_over();
}

void StateStore::serve() {
  std::unique_lock q(queue_mu_);
  for (;;) {
    queued_.wait(q, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nobody waits any more
    q.unlock();
    Calls writes;
    bool lost = false;
    {
      // Whatever has queued by the time the connection is free goes in this round.
      std::lock_guard conn(mu_);
      q.lock();
      Calls reads = take_queued(&writes);
      committing_ = writes.size();
      q.unlock();
      // Reads first and answered at once: none waits for this round's commit.
      if (!reads.empty()) {
        run_reads(reads);
        finish_all(std::move(reads));
      }
      if (!writes.empty()) lost = run_batch(writes).lost;
    }
    if (lost) {
      run_each_again(std::move(writes));
    } else {
      finish_all(std::move(writes));
    }
    q.lock();
    committing_ = 0;
  }
}

StateStore::Calls StateStore::take_queued(Calls* writes) {
  Calls reads;
  std::deque<std::shared_ptr<Queued>> later;
  for (auto& call : queue_) {
    // The rows of one write are never split between commits.
    const bool same_write = writes && !writes->empty() && call->rows && writes->back()->rows == call->rows;
    if (!call->write)
      reads.push_back(std::move(call));
    else if (writes && (writes->size() < kMaxBatch || same_write))
      writes->push_back(std::move(call));
    else
      later.push_back(std::move(call));
  }
  queue_ = std::move(later);
  return reads;
}

void StateStore::run_reads(const Calls& reads) {
  // One read transaction for the round: the file's lock is taken and the cache checked
  // once, not for every statement. It writes nothing, so it costs no sync.
  const bool together = !poisoned_ && plain_exec(conn_, "BEGIN").ok();
  for (const auto& call : reads) {
    if (poisoned_) {
      call->fail(std::string(kPoisonedLock));
      continue;
    }
    try {
      (void)call->run(conn_);
    } catch (...) {
      poisoned_ = true;
      call->thrown = std::current_exception();
    }
  }
  if (together && !sqlite3_get_autocommit(db_) && !plain_exec(conn_, "COMMIT").ok())
    (void)plain_exec(conn_, "ROLLBACK");
}

StateStore::BatchEnd StateStore::run_batch(const Calls& ops) {
  auto fail_all = [&](const std::string& text) {
    for (const auto& op : ops)
      if (!op->thrown) op->fail(text);
  };
  // Each write has the text of the failure that ended the batch.
  auto ended_by = [&](const std::string& text) -> BatchEnd {
    const bool lock = refused_for_lock(db_);
    fail_all(text);
    return lock ? BatchEnd{.lost = false, .refused = text} : BatchEnd{};
  };
  if (poisoned_) {
    fail_all(std::string(kPoisonedLock));
    return {};
  }
  // IMMEDIATE: the write lock is taken (waiting out the busy timeout) before any write
  // of the batch runs, never half-way through it.
  if (Status begun = plain_exec(conn_, "BEGIN IMMEDIATE"); !begun) return ended_by(begun.error());
  bool lost = false;  // SQLite ended the transaction itself (a full disk, an I/O error)
  std::optional<std::string> lost_ok;  // the text for a write that went on as if it had not
  for (std::size_t i = 0; i < ops.size() && !lost; ++i) {
    Queued& op = *ops[i];
    if (poisoned_) {
      op.fail(std::string(kPoisonedLock));
      continue;
    }
    if (Status s = plain_exec(conn_, "SAVEPOINT op"); !s) {
      op.fail(s.error());
      continue;
    }
    bool ok = false;
    try {
      ok = op.run(conn_);
    } catch (...) {
      poisoned_ = true;
      op.thrown = std::current_exception();
    }
    if (sqlite3_get_autocommit(db_)) {
      lost = true;
      if (ok) {
        const int code = sqlite3_errcode(db_);
        const bool failed = code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE;
        lost_ok = failed ? errmsg(db_) : std::string("the write's transaction was rolled back");
      }
      break;
    }
    if (!ok) (void)plain_exec(conn_, "ROLLBACK TO op");
    (void)plain_exec(conn_, "RELEASE op");
  }
  if (!lost) {
    if (Status committed = plain_exec(conn_, "COMMIT"); !committed) {
      // Only a full disk or an I/O error can come of one write's own data. Anything else,
      // another program's lock above all, would refuse each write alike, one busy wait
      // each: the batch fails as one.
      const bool again = ops.size() > 1 && may_be_one_writes(db_);
      BatchEnd end = again ? BatchEnd{.lost = true, .refused = {}} : ended_by(committed.error());
      (void)plain_exec(conn_, "ROLLBACK");
      return end;
    }
    return {};
  }
  // Nothing of the batch is in the database. Alone, the write has its own outcome, and
  // it is a failure even if the write went on as though it were not; otherwise each runs
  // again on its own, so that each caller gets the outcome of its own commit.
  if (ops.size() == 1) {
    if (lost_ok && !ops[0]->thrown) ops[0]->fail(std::move(*lost_ok));
    (void)plain_exec(conn_, "ROLLBACK");
    return {};
  }
  return {.lost = true, .refused = {}};
}

void StateStore::run_each_again(Calls writes) {
  std::optional<std::string> refused;
  for (auto& call : writes) {
    if (refused) {
      // A lock that kept one of them out would keep out each after it.
      if (!call->thrown) call->fail(*refused);
    } else if (!call->thrown) {
      // Taken for each write alone: a read that waits for the connection gets its turn.
      std::lock_guard conn(mu_);
      Calls reads;
      {
        std::lock_guard q(queue_mu_);
        reads = take_queued(nullptr);
      }
      if (!reads.empty()) {
        run_reads(reads);
        finish_all(std::move(reads));
      }
      refused = run_batch(Calls{call}).refused;
    }
    finish_all(Calls{std::move(call)});
  }
}

// ---- links and settings -----------------------------------------------------

Result<std::vector<LinkRow>> StateStore::list_links() {
  return locked([&](Connection& db) {
    return query_all<LinkRow>(db,
                              "SELECT game_id, engine_game_name, local_path, created_at, last_synced_at FROM links "
                              "ORDER BY created_at DESC",
                              {}, read_link);
  });
}

namespace {
Result<std::optional<LinkRow>> select_link(Connection& db, std::string_view game_id) {
  return query_one<LinkRow>(db,
                            "SELECT game_id, engine_game_name, local_path, created_at, last_synced_at FROM links "
                            "WHERE game_id = ?1",
                            {game_id}, read_link);
}
}  // namespace

Result<std::optional<LinkRow>> StateStore::get_link(std::string_view game_id) {
  return locked([&](Connection& db) { return select_link(db, game_id); });
}

rt::Task<Result<std::optional<LinkRow>>> StateStore::get_link_async(std::string game_id) {
  return queued(false, [id = std::move(game_id)](Connection& db) { return select_link(db, id); });
}

Status StateStore::upsert_link(std::string_view game_id, std::string_view engine_game_name,
                               const std::filesystem::path& local_path) {
  const std::string now = now_rfc3339();
  return write([&](Connection& db) -> Status {
    const std::string path = lossy_utf8(local_path.native());
    // A manifest describes one folder: moving the link elsewhere makes it stale.
    if (auto s = exec(db,
                      "DELETE FROM synced_files WHERE game_id = ?1 AND EXISTS "
                      "(SELECT 1 FROM links WHERE game_id = ?1 AND local_path != ?2)",
                      {game_id, std::string_view(path)});
        !s)
      return s;
    return exec(db,
                "INSERT INTO links (game_id, engine_game_name, local_path, created_at, last_synced_at) "
                "VALUES (?1, ?2, ?3, ?4, NULL) ON CONFLICT(game_id) DO UPDATE SET "
                "engine_game_name = excluded.engine_game_name, local_path = excluded.local_path",
                {game_id, engine_game_name, std::string_view(path), std::string_view(now)});
  });
}

Status StateStore::delete_game_rows(std::string_view game_id) {
  return write([&](Connection& db) -> Status {
    for (const char* sql : {"DELETE FROM links WHERE game_id = ?1", "DELETE FROM outbox WHERE game_id = ?1",
                            "DELETE FROM synced_files WHERE game_id = ?1"}) {
      if (auto s = exec(db, sql, {game_id}); !s) return s;
    }
    return {};
  });
}

Status StateStore::mark_synced_now(std::string_view game_id) {
  const std::string now = now_rfc3339();
  return write([&](Connection& db) {
    return exec(db, "UPDATE links SET last_synced_at = ?1 WHERE game_id = ?2", {std::string_view(now), game_id});
  });
}

Result<std::optional<std::string>> StateStore::get_setting(std::string_view key) {
  return locked([&](Connection& db) {
    return query_one<std::string>(db, "SELECT value FROM app_settings WHERE key = ?1", {key}, read_text0);
  });
}

Status StateStore::set_setting(std::string_view key, std::string_view value) {
  return write([&](Connection& db) {
    return exec(db,
                "INSERT INTO app_settings (key, value) VALUES (?1, ?2) "
                "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                {key, value});
  });
}

// ---- outbox -----------------------------------------------------------------

namespace {
Status insert_outbox_row(Connection& db, std::string_view game_id, std::string_view op, std::string_view path,
                         const std::optional<std::string>& encoding, const std::optional<Bytes>& content,
                         const std::optional<std::string>& expected_hash, std::string_view now) {
  return exec(db,
              "INSERT INTO outbox (game_id, op, path, encoding, content_blob, expected_hash, created_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
              {game_id, op, path, opt_text(encoding), opt_blob(content), opt_text(expected_hash), now});
}
}  // namespace

Result<std::int64_t> StateStore::enqueue_outbox(std::string_view game_id, std::string_view op, std::string_view path,
                                                const std::optional<std::string>& encoding,
                                                const std::optional<Bytes>& content,
                                                const std::optional<std::string>& expected_hash) {
  const std::string now = now_rfc3339();
  return write([&](Connection& db) -> Result<std::int64_t> {
    if (auto s = insert_outbox_row(db, game_id, op, path, encoding, content, expected_hash, now); !s)
      return std::move(s).take_error();
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db));
  });
}

Result<OutboxInserted> StateStore::enqueue_outbox_rows(std::string_view game_id,
                                                       const std::vector<OutboxInsert>& rows) {
  const std::string now = now_rfc3339();
  std::vector<Result<std::int64_t>> each =
      write_rows(rows.size(), true, [&](Connection& db, std::size_t i) -> Result<std::int64_t> {
        const OutboxInsert& r = rows[i];
        if (auto s = insert_outbox_row(db, game_id, r.op, r.path, r.encoding, r.content, r.expected_hash, now); !s)
          return std::move(s).take_error();
        return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db));
      });
  OutboxInserted done;
  for (auto& id : each) {
    if (!id) {
      done.refused = id.error();
      break;
    }
    done.ids.push_back(*id);
  }
  return done;
}

Result<std::vector<OutboxRow>> StateStore::read_outbox(std::string_view game_id, std::int64_t max_rows) {
  return locked([&](Connection& db) {
    return query_all<OutboxRow>(db,
                                "SELECT " VELMOR_OUTBOX_COLUMNS " FROM outbox "
                                "WHERE game_id = ?1 ORDER BY id ASC LIMIT ?2",
                                {game_id, max_rows}, read_outbox_row);
  });
}

Result<std::vector<OutboxRow>> StateStore::read_outbox_after(std::string_view game_id, std::int64_t after_id,
                                                             std::int64_t max_rows) {
  return locked([&](Connection& db) {
    return query_all<OutboxRow>(db,
                                "SELECT " VELMOR_OUTBOX_COLUMNS " FROM outbox "
                                "WHERE game_id = ?1 AND id > ?2 ORDER BY id ASC LIMIT ?3",
                                {game_id, after_id, max_rows}, read_outbox_row);
  });
}

Result<OutboxBatch> StateStore::read_outbox_bounded(std::string_view game_id, std::int64_t after_id,
                                                    std::int64_t max_rows, std::size_t max_bytes) {
  return locked([&](Connection& db) -> Result<OutboxBatch> {
    // The sizes first (length() of a BLOB does not read its content), so that no row past
    // the bound is read; one row past the count tells whether more remain.
    auto sizes = Stmt::prepare(db,
                               "SELECT id, length(content_blob) FROM outbox WHERE game_id = ?1 AND id > ?2 "
                               "ORDER BY id ASC LIMIT ?3",
                               {game_id, after_id, max_rows < 0 ? std::int64_t{-1} : max_rows + 1});
    if (!sizes) return std::move(sizes).take_error();
    OutboxBatch batch;
    std::int64_t count = 0;
    std::int64_t last = after_id;
    std::size_t bytes = 0;
    for (;;) {
      auto r = sizes->step();
      if (!r) return std::move(r).take_error();
      if (!*r) break;
      auto id = sizes->int64(0);
      if (!id) return std::move(id).take_error();
      auto size = sizes->opt_int64(1);
      if (!size) return std::move(size).take_error();
      const auto n = static_cast<std::size_t>(size->value_or(0));
      if (count == max_rows || (count > 0 && n > max_bytes - std::min(bytes, max_bytes))) {
        batch.more = true;
        break;
      }
      ++count;
      bytes += n;
      last = *id;
    }
    if (count == 0) return batch;
    auto rows = query_all<OutboxRow>(db,
                                     "SELECT " VELMOR_OUTBOX_COLUMNS " FROM outbox "
                                     "WHERE game_id = ?1 AND id > ?2 AND id <= ?3 ORDER BY id ASC",
                                     {game_id, after_id, last}, read_outbox_row);
    if (!rows) return std::move(rows).take_error();
    batch.rows = std::move(rows).value();
    return batch;
  });
}

Result<std::vector<std::optional<OutboxRow>>> StateStore::get_outbox_rows(const std::vector<std::int64_t>& ids) {
  return locked([&](Connection& db) -> Result<std::vector<std::optional<OutboxRow>>> {
    std::vector<std::optional<OutboxRow>> out;
    out.reserve(ids.size());
    for (const std::int64_t id : ids) {
      auto row = query_one<OutboxRow>(db,
                                      "SELECT " VELMOR_OUTBOX_COLUMNS " FROM outbox "
                                      "WHERE id = ?1",
                                      {id}, read_outbox_row);
      if (!row) return std::move(row).take_error();
      out.push_back(std::move(row).value());
    }
    return out;
  });
}

Status StateStore::bump_outbox_attempts(std::int64_t id) {
  return write(
      [&](Connection& db) { return exec(db, "UPDATE outbox SET attempts = attempts + 1 WHERE id = ?1", {id}); });
}

Status StateStore::delete_outbox_row(std::int64_t id) {
  return write([&](Connection& db) { return exec(db, "DELETE FROM outbox WHERE id = ?1", {id}); });
}

Status StateStore::delete_outbox_rows(const std::vector<std::int64_t>& ids) {
  return write([&](Connection& db) -> Status {
    for (const std::int64_t id : ids) {
      Status s = exec(db, "DELETE FROM outbox WHERE id = ?1", {id});
      if (!s) return s;
    }
    return {};
  });
}

// ---- last-synced manifest ---------------------------------------------------

namespace {

Result<std::optional<std::string>> select_synced_hash(Connection& db, std::string_view game_id, std::string_view path) {
  return query_one<std::string>(db, "SELECT hash FROM synced_files WHERE game_id = ?1 AND path = ?2", {game_id, path},
                                read_text0);
}

Status upsert_synced_hash(Connection& db, std::string_view game_id, std::string_view path, std::string_view hash) {
  return exec(db,
              "INSERT INTO synced_files (game_id, path, hash) VALUES (?1, ?2, ?3) "
              "ON CONFLICT(game_id, path) DO UPDATE SET hash = excluded.hash",
              {game_id, path, hash});
}

Status delete_synced_hash(Connection& db, std::string_view game_id, std::string_view path) {
  return exec(db, "DELETE FROM synced_files WHERE game_id = ?1 AND path = ?2", {game_id, path});
}

Result<std::int64_t> select_synced_count(Connection& db, std::string_view game_id) {
  auto n = query_one<std::int64_t>(db, "SELECT COUNT(*) FROM synced_files WHERE game_id = ?1", {game_id},
                                   [](Stmt& st) { return st.int64(0); });
  if (!n) return std::move(n).take_error();
  if (!*n) return err("COUNT(*) returned no row");
  return **n;
}

}  // namespace

Result<std::optional<std::string>> StateStore::get_synced_hash(std::string_view game_id, std::string_view path) {
  return locked([&](Connection& db) { return select_synced_hash(db, game_id, path); });
}

Status StateStore::put_synced_hash(std::string_view game_id, std::string_view path, std::string_view hash) {
  return write([&](Connection& db) { return upsert_synced_hash(db, game_id, path, hash); });
}

Status StateStore::drop_synced_hash(std::string_view game_id, std::string_view path) {
  return write([&](Connection& db) { return delete_synced_hash(db, game_id, path); });
}

Result<std::int64_t> StateStore::count_synced_files(std::string_view game_id) {
  return locked([&](Connection& db) { return select_synced_count(db, game_id); });
}

rt::Task<Result<std::optional<std::string>>> StateStore::get_synced_hash_async(std::string game_id, std::string path) {
  return queued(false, [g = std::move(game_id), p = std::move(path)](Connection& db) {
    return select_synced_hash(db, g, p);
  });
}

rt::Task<Status> StateStore::put_synced_hash_async(std::string game_id, std::string path, std::string hash) {
  return queued(true, [g = std::move(game_id), p = std::move(path), h = std::move(hash)](Connection& db) {
    return upsert_synced_hash(db, g, p, h);
  });
}

rt::Task<Status> StateStore::put_synced_hashes_async(std::string game_id,
                                                     std::vector<std::pair<std::string, std::string>> rows) {
  const std::size_t n = rows.size();
  auto put_row = [g = std::move(game_id), rows = std::move(rows)](Connection& db, std::size_t i) {
    return upsert_synced_hash(db, g, rows[i].first, rows[i].second);
  };
  for (Status& s : co_await queued_rows(n, true, std::move(put_row)))
    if (!s) co_return s;
  co_return Status{};
}

rt::Task<Status> StateStore::update_synced_hashes_async(
    std::string game_id, std::vector<std::pair<std::string, std::optional<std::string>>> rows) {
  const std::size_t n = rows.size();
  auto update_row = [g = std::move(game_id), rows = std::move(rows)](Connection& db, std::size_t i) {
    const auto& [path, hash] = rows[i];
    return hash ? upsert_synced_hash(db, g, path, *hash) : delete_synced_hash(db, g, path);
  };
  for (Status& s : co_await queued_rows(n, false, std::move(update_row)))
    if (!s) co_return s;
  co_return Status{};
}

rt::Task<Status> StateStore::drop_synced_hash_async(std::string game_id, std::string path) {
  return queued(true, [g = std::move(game_id), p = std::move(path)](Connection& db) {
    return delete_synced_hash(db, g, p);
  });
}

rt::Task<Result<std::int64_t>> StateStore::count_synced_files_async(std::string game_id) {
  return queued(false, [g = std::move(game_id)](Connection& db) { return select_synced_count(db, g); });
}

}  // namespace velmor::store
