#include "store/state_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/ack_pipe.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_dir.hpp"

namespace velmor::store {

// Reaches the store's lock and connection, to look at stored values with SQL and to
// fail while the lock is held.
class StateStoreTestPeer {
 public:
  template <class F>
  static auto locked(StateStore& s, F&& f) {
    return s.locked(std::forward<F>(f));
  }
  // `f(db)` as one write, which shares a group commit with the writes queued beside it.
  template <class F>
  static auto write(StateStore& s, F&& f) {
    return s.write(std::forward<F>(f));
  }
  // Calls of one kind waiting for the store's thread to take them.
  static std::size_t queued(StateStore& s, bool writes) {
    std::lock_guard lk(s.queue_mu_);
    return std::count_if(s.queue_.begin(), s.queue_.end(), [&](const auto& c) { return c->write == writes; });
  }
  // Writes of the group the store's thread has taken and not yet finished.
  static std::size_t committing(StateStore& s) {
    std::lock_guard lk(s.queue_mu_);
    return s.committing_;
  }
};

namespace {
namespace fs = std::filesystem;
using velmor::testing::ScopedEnv;
using velmor::testing::TempDir;
using velmor::testing::read_file;
using velmor::testing::write_file;

constexpr const char* kHashA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kHashB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

std::shared_ptr<StateStore> memory_store() {
  auto s = open_memory_store();
  EXPECT_TRUE(s.ok()) << s.error();
  return *s;
}

// Runs SQL on the store's own connection and returns the rows as "a|b" lines.
std::vector<std::string> sql(StateStore& store, const std::string& text) {
  auto r = StateStoreTestPeer::locked(store, [&](sqlite3* db) -> Result<std::vector<std::string>> {
    std::vector<std::string> rows;
    char* msg = nullptr;
    auto cb = [](void* out, int n, char** vals, char**) {
      std::string row;
      for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(vals[i] ? vals[i] : "NULL");
      static_cast<std::vector<std::string>*>(out)->push_back(row);
      return 0;
    };
    if (sqlite3_exec(db, text.c_str(), cb, &rows, &msg) != SQLITE_OK) {
      std::string e = msg ? msg : "?";
      sqlite3_free(msg);
      return err(e);
    }
    return rows;
  });
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : std::vector<std::string>{};
}

// Output of the sqlite3 command-line tool.
std::string run_cli(const fs::path& db, const std::string& command) {
  std::string cmd = "sqlite3 '" + db.string() + "' " + command + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

void raw_exec(const fs::path& db_path, const char* text) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, text, nullptr, nullptr, &msg);
  std::string m = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << m;
}

std::string link_json(const LinkRow& row) { return nlohmann::ordered_json(row).dump(); }

// Waits, with a bound, until `done` holds.
bool wait_until(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Starts each write on a thread of its own while the store's connection is held, and lets
// the connection go once all of them have queued, in the order given, so that they share
// one group commit in that order. `on_connection` runs on the held connection first. The
// caller joins the threads.
std::vector<std::thread> start_together(StateStore& s, const std::vector<std::function<void()>>& writes,
                                        const std::function<void(sqlite3*)>& on_connection = {}) {
  std::vector<std::thread> threads;
  Status held = StateStoreTestPeer::locked(s, [&](sqlite3* db) -> Status {
    if (on_connection) on_connection(db);
    // The store's thread takes nothing from the queue while the connection is held.
    // A write of many rows may queue more than one call, all at once.
    for (const auto& w : writes) {
      const std::size_t before = StateStoreTestPeer::queued(s, true);
      threads.emplace_back(w);
      EXPECT_TRUE(wait_until([&] { return StateStoreTestPeer::queued(s, true) > before; }));
    }
    return {};
  });
  EXPECT_TRUE(held.ok());
  return threads;
}

// ---- opening ----------------------------------------------------------------

class StoreFile : public ::testing::Test {
 protected:
  TempDir data;
  ScopedEnv xdg{"XDG_DATA_HOME", data.path().c_str()};
  fs::path db_path() const { return data.path() / "Velmor" / "sync" / "state.db"; }
};

TEST_F(StoreFile, OpenCreatesFoldersAndExactlyTheSchema) {
  ASSERT_FALSE(fs::exists(data.path() / "Velmor"));
  auto s = open_state_store();
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(fs::is_regular_file(db_path()));

  std::string schema = run_cli(db_path(), ".schema");
  std::set<std::string> objects;
  size_t pos = 0;
  while ((pos = schema.find("CREATE ", pos)) != std::string::npos) {
    size_t kind_end = schema.find(' ', pos + 7);
    size_t name_end = schema.find_first_of(" (", kind_end + 1);
    objects.insert(schema.substr(pos + 7, kind_end - pos - 7) + " " +
                   schema.substr(kind_end + 1, name_end - kind_end - 1));
    pos = name_end;
  }
  // sqlite_sequence is SQLite's own bookkeeping for the AUTOINCREMENT key.
  std::set<std::string> want{"TABLE links",        "TABLE outbox",       "INDEX idx_outbox_game",
                             "TABLE synced_files", "TABLE app_settings", "TABLE sqlite_sequence"};
  EXPECT_EQ(objects, want) << schema;
  EXPECT_NE(schema.find("CREATE INDEX idx_outbox_game ON outbox(game_id);"), std::string::npos) << schema;
}

TEST_F(StoreFile, ReopenKeepsRowsAndTheObsoleteTable) {
  fs::create_directories(db_path().parent_path());
  raw_exec(db_path(),
           "CREATE TABLE native_build_meta (k TEXT PRIMARY KEY, v TEXT);"
           "INSERT INTO native_build_meta VALUES ('engine', '4.2'), ('built', 'yes');");
  {
    auto s = open_state_store();
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE((*s)->upsert_link("42", "Space Game", "/games/Space Game").ok());
    ASSERT_TRUE((*s)->put_synced_hash("42", "main.gd", kHashA).ok());
    ASSERT_TRUE((*s)->enqueue_outbox("42", "delete", "old.gd", std::nullopt, std::nullopt, std::nullopt).ok());
    ASSERT_TRUE((*s)->set_setting("workspace_root", "/games").ok());
  }
  auto s = open_state_store();
  ASSERT_TRUE(s.ok()) << s.error();
  auto link = (*s)->get_link("42");
  ASSERT_TRUE(link.ok() && link->has_value());
  EXPECT_EQ((*link)->engine_game_name, "Space Game");
  EXPECT_EQ(*(*s)->get_synced_hash("42", "main.gd"), std::optional<std::string>(kHashA));
  EXPECT_EQ((*s)->read_outbox("42", 256)->size(), 1u);
  EXPECT_EQ(*(*s)->get_setting("workspace_root"), std::optional<std::string>("/games"));
  EXPECT_EQ(sql(**s, "SELECT k, v FROM native_build_meta ORDER BY k"),
            (std::vector<std::string>{"built|yes", "engine|4.2"}));
}

TEST_F(StoreFile, GarbageFileIsLeftByteIdentical) {
  std::string garbage;
  for (int i = 0; i < 300; ++i) garbage += "this is not a database, line " + std::to_string(i) + "\n";
  write_file(db_path(), garbage);

  auto s = open_state_store();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "file is not a database");
  EXPECT_EQ(read_file(db_path()), garbage);
  EXPECT_FALSE(fs::exists(db_path().string() + "-journal"));
}

TEST_F(StoreFile, OpenFailuresCarryTheirCause) {
  // The database path is a folder: SQLite refuses the open itself.
  fs::create_directories(db_path());
  auto s = open_state_store();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "unable to open database file: " + db_path().string());

  // The data folder is a file: the folders cannot be made.
  TempDir other;
  write_file(other / "data", "x");
  ScopedEnv x("XDG_DATA_HOME", (other / "data").c_str());
  s = open_state_store();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("Not a directory"), std::string::npos) << s.error();
}

TEST_F(StoreFile, ForeignLinksLayoutIsNotAlteredAndOtherTablesStillWork) {
  fs::create_directories(db_path().parent_path());
  raw_exec(db_path(), "CREATE TABLE links (game_id TEXT PRIMARY KEY, name TEXT); INSERT INTO links VALUES ('1','x');");
  auto s = open_state_store();
  ASSERT_TRUE(s.ok()) << s.error();
  auto links = (*s)->list_links();
  ASSERT_FALSE(links.ok());
  EXPECT_EQ(links.error(), "no such column: engine_game_name");
  EXPECT_TRUE((*s)->set_setting("workspace_root", "/w").ok());
  EXPECT_EQ(*(*s)->get_setting("workspace_root"), std::optional<std::string>("/w"));
  EXPECT_EQ(sql(**s, "SELECT * FROM links"), std::vector<std::string>{"1|x"});
}

TEST_F(StoreFile, StatementWaitsForAnotherConnectionsLock) {
  auto s = open_state_store();
  ASSERT_TRUE(s.ok()) << s.error();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  // Without the busy timeout this would fail at once with "database is locked".
  auto r = (*s)->set_setting("workspace_root", "/w");
  release.join();
  sqlite3_close(other);
  EXPECT_TRUE(r.ok()) << r.error();
}

// Statements stay prepared between calls, but no call leaves one holding the file: after
// each operation another program can take the write lock at once.
TEST_F(StoreFile, NoOperationLeavesTheFileLockedBehindIt) {
  auto opened = open_state_store();
  ASSERT_TRUE(opened.ok()) << opened.error();
  StateStore& s = **opened;
  rt::Runtime runtime;
  ASSERT_TRUE(s.upsert_link("1", "G", "/w/G").ok());
  ASSERT_TRUE(s.set_setting("workspace_root", "/w").ok());
  ASSERT_TRUE(s.put_synced_hash("1", "a.gd", kHashA).ok());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(s.enqueue_outbox("1", "put", "a.gd", "utf-8", Bytes(10, 'x'), std::nullopt).ok());
  ASSERT_TRUE(s.enqueue_outbox("2", "put", "good", "utf-8", Bytes{'x'}, std::nullopt).ok());
  sql(s, "INSERT INTO outbox (game_id, op, path, encoding, content_blob, created_at) "
         "VALUES ('2', 'put', 'bad', 'utf-8', 'text, not bytes', 'now')");

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &other), SQLITE_OK);
  const std::pair<const char*, std::function<bool()>> calls[] = {
      {"list_links", [&] { return s.list_links().ok(); }},
      {"get_link", [&] { return s.get_link("1").ok(); }},
      {"get_setting", [&] { return s.get_setting("workspace_root").ok(); }},
      {"read_outbox, stopped at its maximum", [&] { return s.read_outbox("1", 1).ok(); }},
      {"read_outbox_after", [&] { return s.read_outbox_after("1", 0, 2).ok(); }},
      {"read_outbox_bounded, stopped at its bound", [&] { return s.read_outbox_bounded("1", 0, 256, 5).ok(); }},
      {"get_outbox_rows", [&] { return s.get_outbox_rows({1}).ok(); }},
      {"get_synced_hash", [&] { return s.get_synced_hash("1", "a.gd").ok(); }},
      {"count_synced_files", [&] { return s.count_synced_files("1").ok(); }},
      {"get_synced_hash_async", [&] { return runtime.block_on(s.get_synced_hash_async("1", "a.gd")).ok(); }},
      {"a read that fails part-way", [&] { return !s.read_outbox("2", -1).ok(); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(call());  // the second use is of the kept statement
    // No busy timeout on the other connection: a lock left behind fails it at once.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_close(other);
}

// Writers that queue behind one commit share the next one; a write that fails there
// gives its own caller SQLite's text and takes nothing of the others with it.
TEST_F(StoreFile, QueuedWritesShareOneCommitAndAFailureStaysWithItsCaller) {
  fs::create_directories(db_path().parent_path());
  raw_exec(db_path(),
           "CREATE TABLE links (game_id TEXT PRIMARY KEY, name TEXT);"
           "CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL CHECK (value <> 'refused'));");
  auto opened = open_state_store();
  ASSERT_TRUE(opened.ok()) << opened.error();
  StateStore& s = **opened;

  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string error;  // empty: succeeds
  };
  std::vector<Case> cases = {
      {"constraint", [&] { return s.set_setting("mode", "refused"); }, "CHECK constraint failed: value <> 'refused'"},
      {"missing column", [&] { return s.upsert_link("1", "G", "/w/G"); }, "no such column: local_path"},
      {"setting", [&] { return s.set_setting("workspace_root", "/w"); }, ""},
      {"outbox", [&] { return s.enqueue_outbox("1", "delete", "gone.gd", std::nullopt, std::nullopt, std::nullopt).ok() ? Status{} : err("enqueue"); }, ""},
  };
  for (int i = 0; i < 20; ++i) {
    cases.push_back({"manifest " + std::to_string(i),
                     [&s, i] { return s.put_synced_hash("1", "f" + std::to_string(i) + ".gd", kHashA); }, ""});
  }

  std::atomic<int> commits{0};
  std::vector<Status> results(cases.size());
  std::vector<std::function<void()>> writes;
  for (size_t i = 0; i < cases.size(); ++i) writes.push_back([&, i] { results[i] = cases[i].call(); });
  auto writers = start_together(s, writes, [&](sqlite3* db) {
    sqlite3_commit_hook(db, [](void* n) { ++*static_cast<std::atomic<int>*>(n); return 0; }, &commits);
  });
  for (auto& t : writers) t.join();

  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].error.empty()) {
      EXPECT_TRUE(results[i].ok()) << cases[i].name << ": " << results[i].error();
    } else {
      ASSERT_FALSE(results[i].ok()) << cases[i].name;
      EXPECT_EQ(results[i].error(), cases[i].error) << cases[i].name;
    }
  }
  EXPECT_EQ(commits.load(), 1);
  // Read by another connection: committed, and nothing of the refused writes.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &other), SQLITE_OK);
  auto count = [&](const char* q) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(other, q, -1, &st, nullptr);
    std::string out = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "?";
    sqlite3_finalize(st);
    return out;
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM synced_files WHERE game_id = '1'"), "20");
  EXPECT_EQ(count("SELECT group_concat(key || '=' || value) FROM app_settings"), "workspace_root=/w");
  EXPECT_EQ(count("SELECT path FROM outbox"), "gone.gd");
  sqlite3_close(other);
}

// The rows of a write of many rows share one commit with the writes queued beside them,
// however many rows it has: a sync per row, or per slice of rows, would cost the disk.
TEST_F(StoreFile, AWriteOfManyRowsIsOneCommitBesideOtherWrites) {
  auto opened = open_state_store();
  ASSERT_TRUE(opened.ok()) << opened.error();
  StateStore& s = **opened;
  std::atomic<int> commits{0};
  std::vector<OutboxInsert> rows;
  for (int i = 0; i < 600; ++i)
    rows.push_back(OutboxInsert{"put", "f" + std::to_string(i), "utf-8", Bytes{'x'}, std::nullopt});
  Result<OutboxInserted> written = err("not run");
  auto threads = start_together(
      s, {[&] { EXPECT_TRUE(s.set_setting("workspace_root", "/w").ok()); },
          [&] { written = s.enqueue_outbox_rows("1", rows); }},
      [&](sqlite3* db) {
        sqlite3_commit_hook(db, [](void* n) { ++*static_cast<std::atomic<int>*>(n); return 0; }, &commits);
      });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(written->ids.size(), rows.size());
  EXPECT_EQ(written->refused, std::nullopt);
  EXPECT_TRUE(std::is_sorted(written->ids.begin(), written->ids.end()));
  EXPECT_EQ(commits.load(), 1);
}

// Another program holding a read transaction on the file (a database browser left open)
// keeps every commit out. The writes queued together fail as one, each with SQLite's text,
// after one busy wait instead of one wait each; reads issued meanwhile, of either kind, are
// answered once that wait ends; nothing of the writes is stored, and the store goes on once
// the reader is done.
TEST_F(StoreFile, WritesRefusedByAForeignReadTransactionFailTogetherWithinOneBusyWait) {
  using Clock = std::chrono::steady_clock;
  auto opened = open_state_store();
  ASSERT_TRUE(opened.ok()) << opened.error();
  StateStore& s = **opened;
  rt::Runtime runtime;
  ASSERT_TRUE(s.set_setting("workspace_root", "/before").ok());

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM app_settings;", nullptr, nullptr, nullptr), SQLITE_OK);

  std::vector<Status> results(4);
  std::vector<Clock::time_point> ended(results.size());
  auto done = [&](std::size_t i, Status st) {
    results[i] = std::move(st);
    ended[i] = Clock::now();
  };
  const std::vector<std::function<void()>> writes = {
      [&] { done(0, s.set_setting("workspace_root", "/after")); },
      [&] { done(1, s.upsert_link("1", "Game", "/w/Game")); },
      [&] {
        auto id = s.enqueue_outbox("1", "put", "a.gd", "utf-8", Bytes{'x'}, std::nullopt);
        done(2, id.ok() ? Status{} : err(id.error()));
      },
      [&] { done(3, runtime.block_on(s.put_synced_hash_async("1", "a.gd", kHashA))); },
  };
  auto threads = start_together(s, writes);
  const Clock::time_point released = Clock::now();

  // Issued once the store's thread has taken the group, so they cannot go before it.
  EXPECT_TRUE(wait_until([&] { return StateStoreTestPeer::committing(s) == writes.size(); }));
  Result<std::optional<std::string>> setting = err("not answered");
  Result<std::optional<std::string>> hash = err("not answered");
  Clock::duration setting_wait{}, hash_wait{};
  threads.emplace_back([&] {
    const auto asked = Clock::now();
    setting = s.get_setting("workspace_root");
    setting_wait = Clock::now() - asked;
  });
  threads.emplace_back([&] {
    const auto asked = Clock::now();
    hash = runtime.block_on(s.get_synced_hash_async("1", "a.gd"));
    hash_wait = Clock::now() - asked;
  });
  for (auto& t : threads) t.join();

  // One busy wait is 5 s; one for each write as well would be 25 s.
  constexpr auto kBound = std::chrono::seconds(12);
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(results[i].ok());
    EXPECT_EQ(results[i].error(), "database is locked");
  }
  const auto last = *std::max_element(ended.begin(), ended.end());
  const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  EXPECT_LT(last - released, kBound) << "the writes ended after " << secs(last - released) << " s";
  EXPECT_LT(setting_wait, kBound) << "the read waited " << secs(setting_wait) << " s";
  EXPECT_LT(hash_wait, kBound) << "the queued read waited " << secs(hash_wait) << " s";
  ASSERT_TRUE(setting.ok()) << setting.error();
  EXPECT_EQ(*setting, std::optional<std::string>("/before"));
  ASSERT_TRUE(hash.ok()) << hash.error();
  EXPECT_EQ(*hash, std::nullopt);

  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  EXPECT_EQ(*s.get_setting("workspace_root"), std::optional<std::string>("/before"));
  EXPECT_EQ(*s.get_link("1"), std::nullopt);
  EXPECT_TRUE(s.read_outbox("1", -1)->empty());
  EXPECT_TRUE(s.put_synced_hash("1", "a.gd", kHashA).ok());
  EXPECT_EQ(*s.get_synced_hash("1", "a.gd"), std::optional<std::string>(kHashA));
}

// The store's file on a small tmpfs that a filler file has mostly taken: a group of the
// outbox puts below is more than the room left, though some of them fit.
class StoreOnFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk_.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    auto opened = open_state_store();
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_ = *opened;
    write_file(disk_.path() / "filler", std::string(192 * 1024, 'f'));
  }
  static std::string path_of(std::size_t i) { return "f" + std::to_string(i) + ".gd"; }
  // One put of `size` bytes for each result from `first` on, which it sets.
  std::vector<std::function<void()>> puts(std::vector<Status>& results, std::size_t size, std::size_t first = 0) {
    std::vector<std::function<void()>> writes;
    for (std::size_t i = first; i < results.size(); ++i) {
      writes.push_back([this, &results, i, size] {
        auto id = store_->enqueue_outbox("1", "put", path_of(i), "utf-8",
                                         Bytes(size, static_cast<std::uint8_t>('a' + i % 26)), std::nullopt);
        results[i] = id.ok() ? Status{} : err(id.error());
      });
    }
    return writes;
  }
  fs::path db_path() const { return disk_.path() / "Velmor" / "sync" / "state.db"; }

  TempDir dir_;
  velmor::testing::SmallTmpfs disk_{dir_ / "data", 512 * 1024};
  ScopedEnv xdg_{"XDG_DATA_HOME", disk_.path().c_str()};
  std::shared_ptr<StateStore> store_;
};

// A disk that fills up under a group commit: the writes of the group run again one by
// one, so that every write reported done is stored and none reported failed is; a read
// queued meanwhile is answered between them, not after the last; and the store goes on
// once there is room again.
TEST_F(StoreOnFullDisk, AGroupThatFillsTheDiskStoresExactlyTheWritesReportedDone) {
  // Seen from the connection's commit hook: the group's commit, which the full disk
  // refuses, comes first; a read is queued at the second (the first write run again), and
  // the third waits for that read's answer.
  struct Watch {
    std::atomic<int> commits{0};
    std::atomic<bool> rerunning{false}, read_queued{false}, read_answered{false}, answered_between{false};
  } watch;
  auto hook = [](void* p) {
    auto& w = *static_cast<Watch*>(p);
    const int n = ++w.commits;
    if (n == 2) {
      w.rerunning = true;
      (void)wait_until([&] { return w.read_queued.load(); });
    } else if (n == 3) {
      w.answered_between = wait_until([&] { return w.read_answered.load(); });
    }
    return 0;
  };

  StateStore& s = *store_;
  rt::Runtime runtime;

  constexpr std::size_t kWrites = 40;  // 640 KiB of content, more than the disk holds
  std::vector<Status> results(kWrites);
  const auto writes = puts(results, 16 * 1024);
  auto threads = start_together(s, writes, [&](sqlite3* db) { sqlite3_commit_hook(db, hook, &watch); });
  EXPECT_TRUE(wait_until([&] { return watch.rerunning.load(); }));
  Result<std::int64_t> read = err("not answered");
  threads.emplace_back([&] {
    read = runtime.block_on(s.count_synced_files_async("1"));
    watch.read_answered = true;
  });
  EXPECT_TRUE(wait_until([&] { return StateStoreTestPeer::queued(s, false) == 1; }));
  watch.read_queued = true;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(watch.answered_between) << "the read waited for every write run again";
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, 0);

  std::set<std::string> done;
  for (std::size_t i = 0; i < kWrites; ++i) {
    if (results[i].ok()) {
      done.insert(path_of(i));
    } else {
      EXPECT_EQ(results[i].error(), "database or disk is full") << i;
    }
  }
  ASSERT_FALSE(done.empty()) << "no write fitted: the disk is too small for the test";
  ASSERT_LT(done.size(), kWrites) << "every write fitted: the disk is too large for the test";
  auto rows = s.read_outbox("1", -1);
  ASSERT_TRUE(rows.ok()) << rows.error();
  std::set<std::string> stored;
  for (const auto& r : *rows) {
    stored.insert(r.path);
    EXPECT_EQ(r.content_blob->size(), 16u * 1024) << r.path;
  }
  EXPECT_EQ(stored, done);

  fs::remove(disk_.path() / "filler");
  EXPECT_TRUE(s.enqueue_outbox("1", "put", "later.gd", "utf-8", Bytes{'x'}, std::nullopt).ok());
  EXPECT_EQ(run_cli(db_path(), "'PRAGMA integrity_check'"), "ok\n");
}

// Another program's read transaction that begins while a full disk's writes run again one
// by one keeps each of them out alike: the first it meets waits out the busy timeout, and
// the rest fail with its text at once instead of one wait each.
TEST_F(StoreOnFullDisk, ALockMetByAWriteRunAgainFailsTheRestAtOnce) {
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &reader), SQLITE_OK);
  // The first write of the group begins the reader's transaction when it runs again (a
  // commit hook would be too late: the commit has taken the file's lock by then).
  std::atomic<int> runs{0};
  std::atomic<int> reader_rc{-1};
  std::vector<Status> results(8);
  std::vector<std::function<void()>> writes = {[&] {
    results[0] = StateStoreTestPeer::write(*store_, [&](sqlite3* db) -> Status {
      if (++runs == 2)
        reader_rc = sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM outbox;", nullptr, nullptr, nullptr);
      if (sqlite3_exec(db, "INSERT INTO app_settings (key, value) VALUES ('first', 'x')", nullptr, nullptr, nullptr))
        return err(sqlite3_errmsg(db));
      return {};
    });
  }};
  for (auto& put : puts(results, 64 * 1024, 1)) writes.push_back(put);  // 448 KiB, more than the room left

  const auto released = std::chrono::steady_clock::now();
  auto threads = start_together(*store_, writes);
  for (auto& t : threads) t.join();
  const auto took = std::chrono::steady_clock::now() - released;

  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(reader_rc.load(), SQLITE_OK);
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(results[i].ok());
    EXPECT_EQ(results[i].error(), "database is locked");
  }
  // One busy wait is 5 s; one for each write would be 40 s.
  EXPECT_LT(took, std::chrono::seconds(12))
      << "the writes ended after " << std::chrono::duration<double>(took).count() << " s";
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  EXPECT_TRUE(store_->read_outbox("1", -1)->empty());
  EXPECT_EQ(*store_->get_setting("first"), std::nullopt);
}

// The store's file alone on a 1 MiB tmpfs. A row larger than SQLite's page cache (about
// 2 MiB) is spilled to the file before its commit, and when that spill meets the full disk
// SQLite rolls back the whole transaction, not only the statement.
class TinyDisk {
 public:
  explicit TinyDisk(std::size_t bytes = 1024 * 1024) : disk_(dir_ / "data", bytes) {
    if (!disk_.mounted()) return;
    std::printf("[ tmpfs    ] state database on a %zu KiB tmpfs at %s\n", bytes / 1024, disk_.path().c_str());
    reopen();
  }
  bool mounted() const { return disk_.mounted(); }
  StateStore& store() { return *store_; }
  // A store opened afresh on the file: what a restart finds.
  StateStore& reopen() {
    store_.reset();
    auto opened = open_state_store();
    EXPECT_TRUE(opened.ok()) << opened.error();
    if (opened.ok()) store_ = *opened;
    return *store_;
  }
  const fs::path& path() const { return disk_.path(); }

 private:
  TempDir dir_;
  velmor::testing::SmallTmpfs disk_;
  ScopedEnv xdg_{"XDG_DATA_HOME", disk_.path().c_str()};
  std::shared_ptr<StateStore> store_;
};

constexpr std::size_t kPastTheCache = 6 * 1024 * 1024;
constexpr const char* kDiskFull = "database or disk is full";

std::map<std::int64_t, std::string> outbox_paths(StateStore& s) {
  std::map<std::int64_t, std::string> out;
  auto rows = s.read_outbox("1", -1);
  EXPECT_TRUE(rows.ok()) << rows.error();
  if (rows.ok())
    for (const auto& r : *rows) out[r.id] = r.path;
  return out;
}

std::map<std::string, std::string> manifest(StateStore& s) {
  std::map<std::string, std::string> out;
  for (const std::string& line : sql(s, "SELECT substr(path, 1, 16), hash FROM synced_files WHERE game_id = '1'")) {
    const auto bar = line.find('|');
    out[line.substr(0, bar)] = line.substr(bar + 1);
  }
  return out;
}

OutboxInsert put_of(std::string path, std::size_t size) {
  return OutboxInsert{"put", std::move(path), "utf-8", Bytes(size, 'x'), std::nullopt};
}

// A write of many rows whose third row cannot fit: the two rows ahead of it are stored and
// reported, it is refused with SQLite's text, and what a restart finds is what was reported.
TEST(StoreOnTinyDisk, ARowTooLargeForTheDiskIsRefusedAloneAndTheRowsAheadOfItStay) {
  rt::Runtime runtime;
  {
    SCOPED_TRACE("enqueue_outbox_rows");
    TinyDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs failed (it needs root)";
    auto written = disk.store().enqueue_outbox_rows(
        "1", {put_of("a", 100), put_of("b", 100), put_of("large", kPastTheCache), put_of("c", 100)});
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(written->refused, std::optional<std::string>(kDiskFull));
    std::map<std::int64_t, std::string> reported;
    const std::vector<std::string> order = {"a", "b"};
    for (std::size_t i = 0; i < written->ids.size() && i < order.size(); ++i) reported[written->ids[i]] = order[i];
    EXPECT_EQ(written->ids.size(), 2u);
    EXPECT_EQ(outbox_paths(disk.reopen()), reported);
    // An id once given is never given again.
    auto next = disk.store().enqueue_outbox("1", "delete", "d", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(next.ok()) << next.error();
    for (const std::int64_t id : written->ids) EXPECT_GT(*next, id);
  }
  {
    SCOPED_TRACE("put_synced_hashes_async");
    TinyDisk disk;
    ASSERT_TRUE(disk.mounted());
    Status put = runtime.block_on(disk.store().put_synced_hashes_async(
        "1", {{"a", kHashA}, {"b", kHashB}, {std::string(kPastTheCache, 'l'), kHashA}, {"c", kHashA}}));
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error(), kDiskFull);
    EXPECT_EQ(manifest(disk.reopen()), (std::map<std::string, std::string>{{"a", kHashA}, {"b", kHashB}}));
  }
  {
    SCOPED_TRACE("update_synced_hashes_async");
    TinyDisk disk;
    ASSERT_TRUE(disk.mounted());
    ASSERT_TRUE(disk.store().put_synced_hash("1", "gone", kHashA).ok());
    Status update = runtime.block_on(disk.store().update_synced_hashes_async(
        "1", {{"a", kHashA}, {"gone", std::nullopt}, {std::string(kPastTheCache, 'l'), kHashA}, {"c", kHashB}}));
    ASSERT_FALSE(update.ok());
    EXPECT_EQ(update.error(), kDiskFull);
    // The rows on either side of the refused one are each written.
    EXPECT_EQ(manifest(disk.reopen()), (std::map<std::string, std::string>{{"a", kHashA}, {"c", kHashB}}));
  }
}

// Writes that share a commit with a row too large for the disk: each caller's outcome is
// that of its own rows, and a restart finds exactly what was reported done.
TEST(StoreOnTinyDisk, AGroupBesideARowTooLargeForTheDiskStoresWhatItReports) {
  TinyDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs failed (it needs root)";
  StateStore& s = disk.store();
  rt::Runtime runtime;
  Result<OutboxInserted> many = err("not run");
  Result<std::int64_t> one = err("not run");
  Status setting = err("not run");
  Status hashes = err("not run");
  auto threads = start_together(
      s, {
             [&] { one = s.enqueue_outbox("1", "put", "before", "utf-8", Bytes(100, 'x'), std::nullopt); },
             [&] { many = s.enqueue_outbox_rows("1", {put_of("a", 100), put_of("large", kPastTheCache)}); },
             [&] { setting = s.set_setting("workspace_root", "/w"); },
             [&] { hashes = runtime.block_on(s.put_synced_hashes_async("1", {{"a", kHashA}, {"b", kHashB}})); },
         });
  for (auto& t : threads) t.join();

  ASSERT_TRUE(one.ok()) << one.error();
  ASSERT_TRUE(many.ok()) << many.error();
  ASSERT_EQ(many->ids.size(), 1u);
  EXPECT_EQ(many->refused, std::optional<std::string>(kDiskFull));
  EXPECT_TRUE(setting.ok()) << setting.error();
  EXPECT_TRUE(hashes.ok()) << hashes.error();

  StateStore& after = disk.reopen();
  EXPECT_EQ(outbox_paths(after), (std::map<std::int64_t, std::string>{{*one, "before"}, {many->ids[0], "a"}}));
  EXPECT_EQ(*after.get_setting("workspace_root"), std::optional<std::string>("/w"));
  EXPECT_EQ(manifest(after), (std::map<std::string, std::string>{{"a", kHashA}, {"b", kHashB}}));
  EXPECT_EQ(run_cli(disk.path() / "Velmor" / "sync" / "state.db", "'PRAGMA integrity_check'"), "ok\n");
}

// A write that goes on after a statement SQLite ended its transaction with (as one that
// tolerates a failed statement would) still stored nothing: its caller is told so.
TEST(StoreOnTinyDisk, AWriteWhoseTransactionSQLiteEndedIsAFailure) {
  TinyDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs failed (it needs root)";
  auto insert = [](sqlite3* db, const char* path, std::size_t size) {
    const std::string text = "INSERT INTO outbox (game_id, op, path, content_blob, created_at) VALUES ('1', 'put', '" +
                             std::string(path) + "', zeroblob(" + std::to_string(size) + "), 'now')";
    return sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr);
  };
  int large_rc = SQLITE_OK;
  Status wrote = StateStoreTestPeer::write(disk.store(), [&](sqlite3* db) -> Status {
    if (insert(db, "small", 100) != SQLITE_OK) return err(sqlite3_errmsg(db));
    large_rc = insert(db, "large", kPastTheCache);
    return {};
  });
  EXPECT_EQ(large_rc & 0xff, SQLITE_FULL);
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.error(), kDiskFull);
  EXPECT_TRUE(outbox_paths(disk.reopen()).empty());
}

// Deleting rows needs room on the disk too (the rollback journal keeps the pages the delete
// overwrites): a delete the full disk refuses is a failure of every row in it, and the rows
// stay until a later delete, once there is room, takes them.
TEST(StoreOnTinyDisk, ADeleteTheFullDiskRefusesKeepsEveryRowOfIt) {
  TinyDisk disk(16 * 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs failed (it needs root)";
  StateStore& s = disk.store();
  auto written = s.enqueue_outbox_rows("1", {put_of("a", 100), put_of("large", kPastTheCache), put_of("b", 100)});
  ASSERT_TRUE(written.ok()) << written.error();
  ASSERT_EQ(written->ids.size(), 3u) << written->refused.value_or("");
  const auto before = outbox_paths(s);
  write_file(disk.path() / "filler", std::string(9 * 1024 * 1024, 'f'));

  Status deleted = s.delete_outbox_rows(written->ids);
  ASSERT_FALSE(deleted.ok()) << "the delete found room: the disk is too large for the test";
  EXPECT_EQ(deleted.error(), kDiskFull);
  EXPECT_EQ(outbox_paths(disk.reopen()), before);

  fs::remove(disk.path() / "filler");
  EXPECT_TRUE(disk.store().delete_outbox_rows(written->ids).ok());
  EXPECT_TRUE(outbox_paths(disk.reopen()).empty());
}

// A process killed while its threads write finds, after the restart, every write that
// returned to its caller, and a database SQLite reads as whole.
TEST_F(StoreFile, KillDuringConcurrentWritesKeepsEveryAcknowledgedWrite) {
  ASSERT_TRUE(open_state_store().ok());  // the folders and the schema
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto s = open_state_store();
    if (!s.ok()) ::_exit(3);
    std::shared_ptr<StateStore> store = *s;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([store, t, fd = pipe_fds[1]] {
        for (int i = 0;; ++i) {
          const std::string path = std::to_string(t) + "/" + std::to_string(i) + ".gd";
          if (!store->enqueue_outbox("9", "put", path, "utf-8", Bytes(64, 'x'), std::nullopt).ok()) ::_exit(4);
          if (!store->put_synced_hash("9", path, kHashB).ok()) ::_exit(5);
          // One short write(2) to a pipe is never torn.
          const std::string line = path + "\n";
          if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(6);
        }
      });
    }
    for (auto& th : threads) th.join();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);

  velmor::testing::AckPipe acks(pipe_fds[0]);
  acks.read_until(200);
  ASSERT_TRUE(acks.kill_writer(child));
  ASSERT_GE(acks.count(), 200u) << "too few writes acknowledged before the bound";

  EXPECT_EQ(run_cli(db_path(), "'PRAGMA integrity_check'"), "ok\n");
  auto s = open_state_store();
  ASSERT_TRUE(s.ok()) << s.error();
  std::set<std::string> queued;
  auto rows = (*s)->read_outbox("9", -1);
  ASSERT_TRUE(rows.ok()) << rows.error();
  for (const auto& r : *rows) queued.insert(r.path);
  std::size_t missing = 0;
  for (const std::string& path : acks.lines()) {
    if (!queued.count(path) || *(*s)->get_synced_hash("9", path) != std::optional<std::string>(kHashB)) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of " << acks.count() << " acknowledged writes";
}

TEST(StoreMemory, EachOpenIsASeparateEmptyDatabase) {
  auto a = memory_store();
  auto b = memory_store();
  ASSERT_TRUE(a->upsert_link("1", "A", "/w/A").ok());
  ASSERT_TRUE(a->set_setting("workspace_root", "/w").ok());
  EXPECT_TRUE(b->list_links()->empty());
  EXPECT_FALSE(b->get_setting("workspace_root")->has_value());
  EXPECT_EQ(a->list_links()->size(), 1u);
}

// ---- links and settings -----------------------------------------------------

TEST(StoreLinks, FirstLinkHasCreatedAtAndNullLastSynced) {
  auto s = memory_store();
  ASSERT_TRUE(s->upsert_link("42", "Space Game", "/w/Space Game").ok());
  auto links = s->list_links();
  ASSERT_TRUE(links.ok());
  ASSERT_EQ(links->size(), 1u);
  const LinkRow& row = (*links)[0];
  EXPECT_EQ(row.created_at.size() >= 25 && row.created_at.substr(row.created_at.size() - 6) == "+00:00", true)
      << row.created_at;
  EXPECT_EQ(link_json(row), "{\"game_id\":\"42\",\"engine_game_name\":\"Space Game\",\"local_path\":\"/w/Space Game\","
                            "\"created_at\":\"" + row.created_at + "\",\"last_synced_at\":null}");

  ASSERT_TRUE(s->mark_synced_now("42").ok());
  auto again = s->get_link("42");
  ASSERT_TRUE(again.ok() && again->has_value());
  ASSERT_TRUE((*again)->last_synced_at.has_value());
  EXPECT_NE(link_json(**again).find("\"last_synced_at\":\"" + *(*again)->last_synced_at + "\"}"), std::string::npos);
}

TEST(StoreLinks, RelinkKeepsOrDropsTheManifestByExactFolderText) {
  struct Case {
    const char* name;
    const char* new_path;
    bool manifest_kept;
  } cases[] = {
      {"same folder", "/w/Game", true},
      {"other folder", "/w/Other", false},
      {"letter case only", "/w/game", false},
      {"trailing slash", "/w/Game/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = memory_store();
    ASSERT_TRUE(s->upsert_link("7", "Game", "/w/Game").ok());
    ASSERT_TRUE(s->mark_synced_now("7").ok());
    ASSERT_TRUE(s->put_synced_hash("7", "a.gd", kHashA).ok());
    ASSERT_TRUE(s->put_synced_hash("7", "b.gd", kHashB).ok());
    ASSERT_TRUE(s->put_synced_hash("8", "a.gd", kHashA).ok());  // another game's manifest
    ASSERT_TRUE(s->enqueue_outbox("7", "put", "a.gd", "utf-8", Bytes{'x'}, std::nullopt).ok());
    LinkRow before = **s->get_link("7");

    ASSERT_TRUE(s->upsert_link("7", "Renamed", c.new_path).ok());
    LinkRow after = **s->get_link("7");
    EXPECT_EQ(after.engine_game_name, "Renamed");
    EXPECT_EQ(after.local_path, c.new_path);
    EXPECT_EQ(after.created_at, before.created_at);
    EXPECT_EQ(after.last_synced_at, before.last_synced_at);
    EXPECT_EQ(*s->count_synced_files("7"), c.manifest_kept ? 2 : 0);
    EXPECT_EQ(*s->count_synced_files("8"), 1);
    EXPECT_EQ(s->read_outbox("7", 256)->size(), 1u);
    EXPECT_EQ(s->list_links()->size(), 1u);
  }
}

TEST(StoreLinks, ManifestOfAnUnlinkedGameSurvivesTheFirstLink) {
  auto s = memory_store();
  ASSERT_TRUE(s->put_synced_hash("9", "a.gd", kHashA).ok());
  ASSERT_TRUE(s->upsert_link("9", "G", "/w/G").ok());
  EXPECT_EQ(*s->count_synced_files("9"), 1);
}

TEST(StoreLinks, PathThatIsNotUtf8IsStoredWithReplacementCharacters) {
  auto s = memory_store();
  ASSERT_TRUE(s->upsert_link("1", "G", fs::path("/w/ab\xff" "c\xe2\x82" "d\xc3\xa9")).ok());
  EXPECT_EQ((*s->get_link("1"))->local_path, "/w/ab\xEF\xBF\xBD" "c\xEF\xBF\xBD" "d\xc3\xa9");
  // The same lossy text is compared, so relinking to the same folder keeps the manifest.
  ASSERT_TRUE(s->put_synced_hash("1", "a.gd", kHashA).ok());
  ASSERT_TRUE(s->upsert_link("1", "G", fs::path("/w/ab\xff" "c\xe2\x82" "d\xc3\xa9")).ok());
  EXPECT_EQ(*s->count_synced_files("1"), 1);
}

TEST(StoreLinks, ListIsNewestFirstAndEmptyWhenNone) {
  auto s = memory_store();
  auto empty = s->list_links();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  sql(*s,
      "INSERT INTO links VALUES ('1', 'A', '/w/A', '2026-03-05T07:08:09+00:00', NULL);"
      "INSERT INTO links VALUES ('2', 'B', '/w/B', '2026-03-05T07:08:09.250+00:00', NULL);"
      "INSERT INTO links VALUES ('3', 'C', '/w/C', '2026-03-04T23:59:59.999999999+00:00', NULL);");
  auto links = s->list_links();
  ASSERT_TRUE(links.ok()) << links.error();
  std::vector<std::string> ids;
  for (auto& l : *links) ids.push_back(l.game_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "1", "3"}));
}

TEST(StoreLinks, LookupsAndUpdatesOfMissingGamesAreNoFailure) {
  auto s = memory_store();
  ASSERT_TRUE(s->upsert_link("42", "G", "/w/G").ok());
  auto missing = s->get_link("042");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  EXPECT_TRUE(s->mark_synced_now("43").ok());
  EXPECT_EQ(s->list_links()->size(), 1u);
  EXPECT_TRUE(s->delete_game_rows("43").ok());
}

TEST(StoreLinks, DeleteGameRowsClearsOnlyThatGame) {
  auto s = memory_store();
  for (const char* g : {"1", "2"}) {
    ASSERT_TRUE(s->upsert_link(g, "G", std::string("/w/") + g).ok());
    ASSERT_TRUE(s->put_synced_hash(g, "a.gd", kHashA).ok());
    ASSERT_TRUE(s->enqueue_outbox(g, "delete", "a.gd", std::nullopt, std::nullopt, std::nullopt).ok());
  }
  ASSERT_TRUE(s->delete_game_rows("1").ok());
  EXPECT_EQ(sql(*s, "SELECT (SELECT COUNT(*) FROM links WHERE game_id='1') + "
                    "(SELECT COUNT(*) FROM outbox WHERE game_id='1') + "
                    "(SELECT COUNT(*) FROM synced_files WHERE game_id='1')"),
            std::vector<std::string>{"0"});
  EXPECT_TRUE(s->get_link("2")->has_value());
  EXPECT_EQ(*s->count_synced_files("2"), 1);
  EXPECT_EQ(s->read_outbox("2", 256)->size(), 1u);
}

TEST(StoreSettings, SetReplacesAndUnknownKeyIsAbsent) {
  auto s = memory_store();
  EXPECT_FALSE(s->get_setting("workspace_root")->has_value());
  ASSERT_TRUE(s->set_setting("workspace_root", "/a").ok());
  ASSERT_TRUE(s->set_setting("workspace_root", "/b").ok());
  EXPECT_EQ(*s->get_setting("workspace_root"), std::optional<std::string>("/b"));
  EXPECT_FALSE(s->get_setting("Workspace_root")->has_value());
  EXPECT_EQ(sql(*s, "SELECT COUNT(*) FROM app_settings"), std::vector<std::string>{"1"});
  // An empty value is a value, not an absent one.
  ASSERT_TRUE(s->set_setting("empty", "").ok());
  EXPECT_EQ(*s->get_setting("empty"), std::optional<std::string>(""));
}

// ---- outbox -----------------------------------------------------------------

TEST(StoreOutbox, RowsComeBackInIdOrderAndAreNeverMerged) {
  auto s = memory_store();
  auto a = s->enqueue_outbox("1", "put", "a.gd", "utf-8", Bytes{'o', 'n', 'e'}, std::nullopt);
  auto b = s->enqueue_outbox("1", "put", "a.gd", "base64", Bytes{0x00, 0xff}, std::string(kHashA));
  auto other = s->enqueue_outbox("2", "put", "a.gd", "utf-8", Bytes{'z'}, std::nullopt);
  auto c = s->enqueue_outbox("1", "delete", "a.gd", std::nullopt, std::nullopt, std::string(kHashB));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && other.ok());
  EXPECT_LT(*a, *b);
  EXPECT_LT(*b, *c);

  auto rows = s->read_outbox("1", 256);
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  const auto& r = *rows;
  EXPECT_EQ(r[0].id, *a);
  EXPECT_EQ(r[0].content_blob, std::optional<Bytes>(Bytes{'o', 'n', 'e'}));
  EXPECT_EQ(r[0].expected_hash, std::nullopt);
  EXPECT_EQ(r[1].id, *b);
  EXPECT_EQ(r[1].encoding, std::optional<std::string>("base64"));
  EXPECT_EQ(r[1].content_blob, std::optional<Bytes>(Bytes{0x00, 0xff}));
  EXPECT_EQ(r[1].expected_hash, std::optional<std::string>(kHashA));
  EXPECT_EQ(r[2].id, *c);
  EXPECT_EQ(r[2].op, "delete");
  for (const auto& row : r) {
    EXPECT_EQ(row.game_id, "1");
    EXPECT_EQ(row.path, "a.gd");
    EXPECT_EQ(row.attempts, 0);
    EXPECT_EQ(row.created_at.substr(row.created_at.size() - 6), "+00:00");
  }
  EXPECT_TRUE(s->read_outbox("3", 256)->empty());
}

TEST(StoreOutbox, ReplayReadsAtMost256OldestFirst) {
  auto s = memory_store();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 300; ++i) {
    auto id = s->enqueue_outbox("1", "put", "f" + std::to_string(i), "utf-8", Bytes{'x'}, std::nullopt);
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  auto first = s->read_outbox("1", 256);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 256u);
  for (size_t i = 0; i < 256; ++i) {
    EXPECT_EQ((*first)[i].id, ids[i]);
    ASSERT_TRUE(s->delete_outbox_row((*first)[i].id).ok());
  }
  auto rest = s->read_outbox("1", 256);
  ASSERT_TRUE(rest.ok());
  ASSERT_EQ(rest->size(), 44u);
  for (size_t i = 0; i < 44; ++i) EXPECT_EQ((*rest)[i].path, "f" + std::to_string(256 + i));
  // A negative maximum is no limit.
  EXPECT_EQ(s->read_outbox("1", -1)->size(), 44u);
}

TEST(StoreOutbox, IdsNeverRepeatAfterDeletes) {
  auto s = memory_store();
  std::int64_t highest = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) {
      auto id = s->enqueue_outbox("1", "delete", "a", std::nullopt, std::nullopt, std::nullopt);
      ASSERT_TRUE(id.ok());
      EXPECT_GT(*id, highest);
      highest = *id;
    }
    auto rows = s->read_outbox("1", 256);
    ASSERT_TRUE(rows.ok());
    for (const auto& row : *rows) ASSERT_TRUE(s->delete_outbox_row(row.id).ok());
    EXPECT_TRUE(s->read_outbox("1", 256)->empty());
  }
}

// Rows written together keep their order; one the database refuses stops it and every
// row after it, and those before it stay.
TEST(StoreOutbox, RowsWrittenTogetherStopAtTheFirstRefused) {
  auto s = memory_store();
  sql(*s, "CREATE TRIGGER refuse BEFORE INSERT ON outbox WHEN NEW.path = 'refused' "
          "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  for (const std::vector<std::string>& paths :
       {std::vector<std::string>{"a", "b", "c"}, {"d", "refused", "e"}, {"refused", "f"}}) {
    std::vector<OutboxInsert> rows;
    for (const auto& p : paths) rows.push_back(OutboxInsert{"put", p, "utf-8", Bytes{'x'}, std::nullopt});
    auto written = s->enqueue_outbox_rows("1", rows);
    ASSERT_TRUE(written.ok()) << written.error();
    const auto refused = std::find(paths.begin(), paths.end(), "refused");
    EXPECT_EQ(written->ids.size(), static_cast<std::size_t>(refused - paths.begin()));
    EXPECT_EQ(written->refused.has_value(), refused != paths.end());
    if (written->refused) EXPECT_EQ(*written->refused, "database or disk is full");
    EXPECT_TRUE(std::is_sorted(written->ids.begin(), written->ids.end()));
  }
  std::vector<std::string> kept;
  auto all = s->read_outbox("1", -1);
  ASSERT_TRUE(all.ok());
  for (const auto& r : *all) kept.push_back(r.path);
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "b", "c", "d"}));
}

// A replay reads its rows in batches bounded by count and by content, so that rows of
// large files are never held many at once.
TEST(StoreOutbox, BoundedReadsStopAtTheByteBoundAndSayWhetherRowsRemain) {
  auto s = memory_store();
  // Row sizes; -1 is a delete (no content). Another game's row sits between them.
  const std::vector<int> sizes = {10, 20, 30, -1, 40, 0};
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto id = sizes[i] < 0
                  ? s->enqueue_outbox("1", "delete", "d", std::nullopt, std::nullopt, std::nullopt)
                  : s->enqueue_outbox("1", "put", "p", "utf-8", Bytes(static_cast<std::size_t>(sizes[i]), 'x'),
                                      std::nullopt);
    ASSERT_TRUE(id.ok()) << id.error();
    ids.push_back(*id);
    if (i == 1) ASSERT_TRUE(s->enqueue_outbox("2", "put", "q", "utf-8", Bytes(5, 'y'), std::nullopt).ok());
  }
  struct Case {
    const char* name;
    int after;  // index of the row read after; -1: from the start
    std::int64_t max_rows;
    std::size_t max_bytes;
    std::vector<int> want;  // indices of the rows returned
    bool more;
  } cases[] = {
      {"everything", -1, -1, 1000, {0, 1, 2, 3, 4, 5}, false},
      {"the bound reached exactly", -1, -1, 30, {0, 1}, true},
      {"a row that would pass the bound waits", -1, -1, 59, {0, 1}, true},
      {"a row without content takes no room", -1, -1, 60, {0, 1, 2, 3}, true},
      {"the first row comes though larger than the bound", -1, -1, 5, {0}, true},
      {"a zero bound still gives one row", 2, 256, 0, {3}, true},
      {"the count stops first", -1, 2, 1000, {0, 1}, true},
      {"the count meets the last row", 3, 2, 1000, {4, 5}, false},
      {"the bytes meet the last row", 3, -1, 40, {4, 5}, false},
      {"no count", 0, 0, 1000, {}, true},
      {"after the last row", 5, 256, 1000, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = s->read_outbox_bounded("1", c.after < 0 ? 0 : ids[c.after], c.max_rows, c.max_bytes);
    ASSERT_TRUE(read.ok()) << read.error();
    std::vector<std::int64_t> want;
    for (const int i : c.want) want.push_back(ids[i]);
    std::vector<std::int64_t> got;
    for (const auto& r : read->rows) {
      got.push_back(r.id);
      EXPECT_EQ(r.game_id, "1");
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(read->more, c.more);
  }
  // Whole rows, content included, as the unbounded read gives them.
  auto bounded = s->read_outbox_bounded("1", 0, -1, 1000);
  auto plain = s->read_outbox("1", -1);
  ASSERT_TRUE(bounded.ok() && plain.ok());
  ASSERT_EQ(bounded->rows.size(), plain->size());
  for (std::size_t i = 0; i < plain->size(); ++i) {
    EXPECT_EQ(bounded->rows[i].content_blob, (*plain)[i].content_blob);
    EXPECT_EQ(bounded->rows[i].op, (*plain)[i].op);
    EXPECT_EQ(bounded->rows[i].created_at, (*plain)[i].created_at);
  }
}

TEST(StoreOutbox, EmptyPutIsAZeroLengthBlobAndDeleteIsNull) {
  auto s = memory_store();
  auto put = s->enqueue_outbox("1", "put", "empty.txt", "utf-8", Bytes{}, std::nullopt);
  auto del = s->enqueue_outbox("1", "delete", "gone.txt", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(put.ok() && del.ok());
  EXPECT_EQ(sql(*s, "SELECT typeof(content_blob), length(content_blob), typeof(encoding) FROM outbox ORDER BY id"),
            (std::vector<std::string>{"blob|0|text", "null|NULL|null"}));

  auto rows = *s->read_outbox("1", 256);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].content_blob, std::optional<Bytes>(Bytes{}));
  EXPECT_EQ(rows[0].encoding, std::optional<std::string>("utf-8"));
  EXPECT_EQ(rows[1].content_blob, std::nullopt);
  EXPECT_EQ(rows[1].encoding, std::nullopt);
  EXPECT_EQ(rows[1].attempts, 0);
}

TEST(StoreOutbox, OpTextIsKeptAsGivenAndAttemptsCount) {
  auto s = memory_store();
  auto id = s->enqueue_outbox("1", "rename", "a", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(s->bump_outbox_attempts(*id).ok());
  ASSERT_TRUE(s->bump_outbox_attempts(*id).ok());
  auto rows = *s->read_outbox("1", 256);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].op, "rename");
  EXPECT_EQ(rows[0].attempts, 2);

  ASSERT_TRUE(s->delete_outbox_row(*id).ok());
  EXPECT_TRUE(s->bump_outbox_attempts(*id).ok());
  EXPECT_TRUE(s->delete_outbox_row(*id).ok());
}

TEST(StoreOutbox, ValueOfTheWrongTypeFailsTheWholeRead) {
  auto s = memory_store();
  ASSERT_TRUE(s->enqueue_outbox("1", "put", "good", "utf-8", Bytes{'x'}, std::nullopt).ok());
  sql(*s, "INSERT INTO outbox (game_id, op, path, encoding, content_blob, created_at) "
          "VALUES ('1', 'put', 'bad', 'utf-8', 'text, not bytes', 'now')");
  auto rows = s->read_outbox("1", 256);
  ASSERT_FALSE(rows.ok());
  EXPECT_NE(rows.error().find("content_blob"), std::string::npos) << rows.error();
  // The store stays usable.
  EXPECT_TRUE(s->set_setting("k", "v").ok());
}

// ---- last-synced manifest ---------------------------------------------------

TEST(StoreManifest, OneRowPerGameAndExactPath) {
  auto s = memory_store();
  EXPECT_EQ(*s->count_synced_files("1"), 0);
  EXPECT_FALSE(s->get_synced_hash("1", "a.gd")->has_value());

  ASSERT_TRUE(s->put_synced_hash("1", "a.gd", kHashA).ok());
  ASSERT_TRUE(s->put_synced_hash("1", "a.gd", kHashB).ok());
  EXPECT_EQ(*s->get_synced_hash("1", "a.gd"), std::optional<std::string>(kHashB));
  EXPECT_EQ(*s->count_synced_files("1"), 1);

  ASSERT_TRUE(s->put_synced_hash("1", "A.gd", kHashA).ok());
  ASSERT_TRUE(s->put_synced_hash("2", "a.gd", kHashA).ok());
  EXPECT_EQ(*s->count_synced_files("1"), 2);
  EXPECT_EQ(*s->count_synced_files("2"), 1);

  ASSERT_TRUE(s->drop_synced_hash("1", "a.gd").ok());
  EXPECT_FALSE(s->get_synced_hash("1", "a.gd")->has_value());
  EXPECT_EQ(*s->get_synced_hash("1", "A.gd"), std::optional<std::string>(kHashA));
  EXPECT_TRUE(s->drop_synced_hash("1", "never.gd").ok());
}

// ---- the lock ---------------------------------------------------------------

TEST(StoreLock, FailureInsideTheLockPoisonsEveryLaterOperation) {
  auto s = memory_store();
  ASSERT_TRUE(s->upsert_link("1", "G", "/w/G").ok());
  EXPECT_THROW(StateStoreTestPeer::locked(*s, [](sqlite3*) -> Status { throw std::runtime_error("boom"); }),
               std::runtime_error);

  const std::string poisoned = "poisoned lock: another task failed inside";
  auto error_of = [](const auto& r) { return r.ok() ? std::string("(ok)") : r.error(); };
  StateStore& st = *s;
  const std::pair<const char*, std::string> errors[] = {
      {"list_links", error_of(st.list_links())},
      {"get_link", error_of(st.get_link("1"))},
      {"upsert_link", error_of(st.upsert_link("2", "G", "/w/G"))},
      {"delete_game_rows", error_of(st.delete_game_rows("1"))},
      {"mark_synced_now", error_of(st.mark_synced_now("1"))},
      {"get_setting", error_of(st.get_setting("k"))},
      {"set_setting", error_of(st.set_setting("k", "v"))},
      {"enqueue_outbox", error_of(st.enqueue_outbox("1", "put", "a", "utf-8", Bytes{}, std::nullopt))},
      {"read_outbox", error_of(st.read_outbox("1", 256))},
      {"bump_outbox_attempts", error_of(st.bump_outbox_attempts(1))},
      {"delete_outbox_row", error_of(st.delete_outbox_row(1))},
      {"get_synced_hash", error_of(st.get_synced_hash("1", "a"))},
      {"put_synced_hash", error_of(st.put_synced_hash("1", "a", kHashA))},
      {"drop_synced_hash", error_of(st.drop_synced_hash("1", "a"))},
      {"count_synced_files", error_of(st.count_synced_files("1"))},
  };
  for (const auto& [op, text] : errors) EXPECT_EQ(text, poisoned) << op;
  // The mark stays: a later hold of the lock is refused as well.
  EXPECT_EQ(error_of(StateStoreTestPeer::locked(st, [](sqlite3*) -> Status { return {}; })), poisoned);
}

TEST(StoreLock, ConcurrentCallersAreSerialised) {
  auto s = memory_store();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([s, t] {
      for (int i = 0; i < 50; ++i) {
        std::string path = std::to_string(t) + "/" + std::to_string(i);
        EXPECT_TRUE(s->enqueue_outbox("1", "put", path, "utf-8", Bytes{'x'}, std::nullopt).ok());
        EXPECT_TRUE(s->put_synced_hash("1", path, kHashA).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto rows = s->read_outbox("1", -1);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 200u);
  for (size_t i = 1; i < rows->size(); ++i) EXPECT_LT((*rows)[i - 1].id, (*rows)[i].id);
  EXPECT_EQ(*s->count_synced_files("1"), 200);
}

// The program quits while a task's call waits behind the store's thread (busy with a
// commit, or with a file another process holds): the runtime that ran the task is gone
// before the call is done. The call is still done, its write stored, and its end reaches
// nothing of the runtime that is gone.
TEST(StoreQuit, ACallQueuedWhenItsRuntimeEndsIsStoredAndTellsNobody) {
  std::shared_ptr<StateStore> s = memory_store();
  auto runtime = std::make_unique<rt::Runtime>(rt::Runtime::Options{.workers = 1, .blocking_threads = 1});
  std::promise<void> held, quit;
  std::thread holder([&] {
    (void)StateStoreTestPeer::locked(*s, [&](sqlite3*) -> Status {
      held.set_value();
      quit.get_future().wait();
      return {};
    });
  });
  held.get_future().wait();
  auto put = [](std::shared_ptr<StateStore> store) -> rt::Task<void> {
    (void)co_await store->put_synced_hash_async("1", "a.gd", kHashA);
  };
  runtime->spawn(put(s));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((StateStoreTestPeer::queued(*s, true) + StateStoreTestPeer::committing(*s)) < 1 && std::chrono::steady_clock::now() < limit)
    std::this_thread::yield();
  EXPECT_EQ((StateStoreTestPeer::queued(*s, true) + StateStoreTestPeer::committing(*s)), 1u);

  runtime.reset();
  quit.set_value();
  holder.join();
  // A read on this thread takes the connection's lock beside the store's thread, in no set
  // order: it looks once the round that holds the write has ended.
  const auto served = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((StateStoreTestPeer::queued(*s, true) + StateStoreTestPeer::committing(*s)) > 0 &&
         std::chrono::steady_clock::now() < served)
    std::this_thread::yield();
  EXPECT_EQ(*s->get_synced_hash("1", "a.gd"), std::optional<std::string>(kHashA));
  s.reset();
}

}  // namespace
}  // namespace velmor::store
