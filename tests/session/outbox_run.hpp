#pragma once
// A run of the program for the outbox tests: the state store on its file, a sync manager
// and the runtime, against fake sync services of the test's own. The store's failures are
// planted from a database connection of the test's own: triggers on the outbox table, or
// the whole database locked.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_sync_service/fake_sync_service.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"
#include "support/temp_dir.hpp"
#include "sync/session_loop.hpp"
#include "timed_sink.hpp"

namespace velmor::sync {

inline constexpr std::string_view kFull = "database or disk is full";

// Triggers on the outbox of a state database that refuse an insert or a delete of a row,
// as a full disk would, until lifted.
class OutboxFault {
 public:
  explicit OutboxFault(const std::filesystem::path& db) {
    if (sqlite3_open(db.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open " << db;
    sqlite3_busy_timeout(db_, 20000);
  }
  ~OutboxFault() { sqlite3_close(db_); }
  OutboxFault(const OutboxFault&) = delete;
  OutboxFault& operator=(const OutboxFault&) = delete;

  // Refuses every insert of a row for which `when` holds (over NEW).
  void refuse_inserts(const std::string& when = "1") { plant("refuse_insert", "INSERT", when); }
  // Refuses every delete of a row for which `when` holds (over OLD).
  void refuse_deletes(const std::string& when = "1") { plant("refuse_delete", "DELETE", when); }
  void lift() { exec("DROP TRIGGER IF EXISTS refuse_insert; DROP TRIGGER IF EXISTS refuse_delete;"); }

 private:
  void plant(const std::string& name, const std::string& event, const std::string& when) {
    exec("DROP TRIGGER IF EXISTS " + name + "; CREATE TRIGGER " + name + " BEFORE " + event + " ON outbox WHEN " +
         when + " BEGIN SELECT RAISE(ABORT, '" + std::string(kFull) + "'); END;");
  }
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
      sqlite3_free(error);
    }
  }
  sqlite3* db_ = nullptr;
};

// BEGIN EXCLUSIVE on the state database from a connection of the test's own, until
// released: every read and write of the store waits out its busy timeout and fails.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::filesystem::path& db) {
    if (sqlite3_open(db.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open " << db;
    sqlite3_busy_timeout(db_, 20000);
    if (sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
      ADD_FAILURE() << "cannot lock " << db << ": " << sqlite3_errmsg(db_);
  }
  ~ExclusiveLock() {
    release();
    sqlite3_close(db_);
  }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
  void release() {
    if (std::exchange(held_, false)) (void)sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = true;
};

// The row of `path` with `content`, as a trigger's condition over NEW or OLD.
inline std::string row_is(const std::string& path, const std::string& content, const std::string& which) {
  return which + ".path = '" + path + "' AND " + which + ".content_blob = CAST('" + content + "' AS BLOB)";
}

inline std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (auto& i : items) s += (s.empty() ? "" : " ") + i;
  return s;
}

// How `got`, what the service received of one path in the order it got it, breaks the
// order of `accepted`, the path's edits in the order they were accepted: an edit received
// that was never accepted, or one received and not followed by every newer one (so the
// last received is the newest). Empty when it keeps it.
inline std::string order_broken(const std::vector<std::string>& got, const std::vector<std::string>& accepted) {
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto k = std::find(accepted.begin(), accepted.end(), got[i]);
    if (k == accepted.end()) return "received " + joined(got) + ", with " + got[i] + " never accepted";
    for (auto newer = k + 1; newer != accepted.end(); ++newer) {
      if (std::find(got.begin() + static_cast<std::ptrdiff_t>(i) + 1, got.end(), *newer) != got.end()) continue;
      return "received " + joined(got) + " (accepted " + joined(accepted) + "): " + got[i] +
             " was not followed by the newer " + *newer;
    }
  }
  return {};
}

// Copies a live database through SQLite's backup, as a kill would leave the file.
inline void take_database(sqlite3* src, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  sqlite3* dst = nullptr;
  ASSERT_EQ(sqlite3_open(to.c_str(), &dst), SQLITE_OK);
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  ASSERT_NE(b, nullptr) << sqlite3_errmsg(dst);
  int rc = SQLITE_OK;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    rc = sqlite3_backup_step(b, -1);
  } while ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED || rc == SQLITE_OK) && std::chrono::steady_clock::now() < until);
  sqlite3_backup_finish(b);
  EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errstr(rc);
  sqlite3_close(dst);
}

// The frames of a snapshot of one cloud file, as the service answers a subscription.
inline std::vector<std::string> snapshot_of_one_file() {
  return {R"({"type":"snapshot_start","game_name":"Game","protocol_version":1,"total_entries":1})",
          R"({"type":"snapshot_entry","path":"cloud.txt","size":1,"mtime":1.0,"content_hash":"c","is_binary":false})",
          R"({"type":"snapshot_complete"})"};
}

// A run of the program. Ended as the program's entry ends it: the runtime first, then the
// rest.
class OutboxRun : public ::testing::Test {
 protected:
  using WsOp = testing::fake::WsOp;

  void SetUp() override {
    for (int i = 0; i < 2000; ++i) refusing_.refuse_next(503);
    open_run();
    ASSERT_NE(store_, nullptr);
    fault_.emplace(state_db());
  }
  void TearDown() override {
    if (fault_) fault_->lift();
    if (mgr_) (void)run(mgr_->stop_session("42"));
    quit();
  }

  std::filesystem::path data_home() const { return home_; }
  std::filesystem::path state_db() const { return home_ / "Velmor" / "sync" / "state.db"; }
  void open_run() {
    testing::ScopedEnv data("XDG_DATA_HOME", data_home().c_str());
    auto opened = store::open_state_store();
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_ = *opened;
    mgr_ = new_sync_manager(store_);
    runtime_.emplace(rt::Runtime::Options{.workers = 4, .blocking_threads = 2});
  }
  // The window closed: the session tasks end with the runtime, keeping what they hold.
  void quit() {
    runtime_.reset();
    mgr_.reset();
    store_.reset();
  }
  // The process killed at this moment: the next run (open_run) opens the database as it is
  // now, and nothing this run does from here on reaches that database, nor the service
  // when `cut_off` names the target of its connections (those read what it sent so far
  // and close, and later upgrades with it are refused).
  void kill(const std::optional<std::string>& cut_off = std::nullopt) {
    const std::filesystem::path taken = dir_ / ("killed-" + std::to_string(++kills_));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(state_db().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 20000);
    // Read-locked, so that the database cannot change between the cut and the copy.
    EXPECT_EQ(sqlite3_exec(db, "BEGIN; SELECT count(*) FROM outbox;", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    if (cut_off) server_.sever(*cut_off);
    take_database(db, taken / "Velmor" / "sync" / "state.db");
    (void)sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    quit();
    fault_.reset();
    home_ = taken;
    fault_.emplace(state_db());
  }

  template <class T>
  T run(rt::Task<T> t) {
    return runtime_->block_on(std::move(t));
  }
  Status start(const std::string& url) {
    return run(start_session(*mgr_, sink_, "42", "Game", dir_.path(), known_, url, mirror::EngineKind::Godot));
  }
  Status stop() { return run(mgr_->stop_session("42")); }
  // push_local_edit of `content` into `path`: answered as saved.
  void edit(const std::string& path, const std::string& content) {
    ClientMessage m = PutFile{"web-" + content, path, content, Encoding::Utf8, std::nullopt};
    Status s = run(mgr_->send_or_enqueue("42", std::move(m)));
    EXPECT_TRUE(s.ok()) << s.error();
  }
  // Rows an earlier run left: edits made while it had no session, then the program quit.
  void rows_of_an_earlier_run(std::size_t n, const std::string& prefix, std::size_t bytes = 2) {
    for (std::size_t i = 0; i < n; ++i) edit(prefix + std::to_string(i) + ".txt", std::string(bytes, 'a'));
    quit();
    open_run();
    ASSERT_NE(store_, nullptr);
  }
  // The session is trying to connect, never getting through.
  void start_disconnected() {
    const std::size_t tried = refusing_.upgrades().size();
    ASSERT_TRUE(start(refusing_.ws_url()).ok());
    ASSERT_TRUE(refusing_.wait_until([&] { return refusing_.upgrades().size() > tried; }));
  }
  // Everything queued before it, and the replay of the connection it goes on, reached the
  // service.
  void sync_point(const std::string& id) {
    ASSERT_TRUE(run(mgr_->send_to_session("42", GetFile{id, "marker"})).ok());
    const std::string needle = R"("request_id":")" + id + R"(")";
    ASSERT_TRUE(server_.wait_until(
        [&] {
          for (std::size_t c = 0; c < server_.connections(); ++c)
            for (auto& f : server_.received(c))
              if (f.op == WsOp::Text && f.payload.find(needle) != std::string::npos) return true;
          return false;
        },
        std::chrono::seconds(30)));
  }
  // The puts the service received on that connection.
  std::size_t puts_on(std::size_t conn) const {
    std::size_t n = 0;
    for (auto& f : server_.received(conn)) n += f.op == WsOp::Text && f.payload.starts_with(R"({"type":"put_file")");
    return n;
  }
  // The contents of every put the service received, by path, in the order it got them.
  std::map<std::string, std::vector<std::string>> received_puts() const {
    std::map<std::string, std::vector<std::string>> out;
    for (std::size_t c = 0; c < server_.connections(); ++c) {
      for (auto& f : server_.received(c)) {
        if (f.op != WsOp::Text) continue;
        auto j = nlohmann::json::parse(f.payload, nullptr, false);
        if (j.is_object() && j.value("type", "") == "put_file")
          out[j.value("path", "")].push_back(j.value("content", ""));
      }
    }
    return out;
  }
  // Every put and delete the service received, by path, in the order it got them, each
  // named by its content (a put) or its expected hash (a delete), with its connection.
  struct Received {
    std::size_t conn = 0;
    std::string type;
    std::string name;
  };
  std::map<std::string, std::vector<Received>> received_edits() const {
    std::map<std::string, std::vector<Received>> out;
    for (std::size_t c = 0; c < server_.connections(); ++c) {
      for (auto& f : server_.received(c)) {
        if (f.op != WsOp::Text) continue;
        auto j = nlohmann::json::parse(f.payload, nullptr, false);
        if (!j.is_object()) continue;
        const std::string type = j.value("type", "");
        if (type == "put_file") out[j.value("path", "")].push_back({c, type, j.value("content", "")});
        if (type == "delete_file") {
          const auto hash = j.find("expected_hash");
          const bool named = hash != j.end() && hash->is_string();
          out[j.value("path", "")].push_back({c, type, named ? hash->get<std::string>() : std::string()});
        }
      }
    }
    return out;
  }
  // The contents of every put of `path` the service received, in the order it got them.
  std::vector<std::string> puts(const std::string& path) const {
    auto all = received_puts();
    auto it = all.find(path);
    return it == all.end() ? std::vector<std::string>{} : it->second;
  }
  std::size_t outbox_rows() const {
    auto rows = store_->read_outbox("42", -1);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? rows->size() : 0;
  }
  bool wait_outbox_rows(std::size_t n) const {
    return server_.wait_until([&] { return outbox_rows() == n; }, std::chrono::seconds(20));
  }
  // The web client was told of `n` acks of `path`. Counted by path, not from a count taken
  // earlier: a stopped session may still tell the acks it had read before its stop.
  bool wait_acks(const std::string& path, std::size_t n) const {
    return sink_.wait_until(
        [&](const std::vector<TimedSink::Event>& events) {
          std::size_t c = 0;
          for (const auto& e : events) {
            if (e.name != "sync://ack") continue;
            auto j = nlohmann::json::parse(e.payload, nullptr, false);
            c += j.is_object() && j["payload"].value("path", "") == path;
          }
          return c >= n;
        },
        std::chrono::seconds(30));
  }
  // Contents are named in edit order ("v1" before "v2").
  static void expect_newest_last(const std::vector<std::string>& got, const std::string& newest) {
    std::string seen;
    for (auto& g : got) seen += g + " ";
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), newest) << "received: " << seen;
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "an edit came again after a newer one: " << seen;
  }
  static std::string unkept(std::size_t n) { return unkept_text(Unkept{n, std::string(kFull)}); }

  rt::ScopedTimeScale scale_{0.1};
  log::Capture cap_;
  testing::TempDir dir_;
  std::filesystem::path home_ = dir_ / "data";
  testing::fake::FakeSyncService server_;
  testing::fake::FakeSyncService refusing_;
  TimedSink sink_{&cap_};
  watcher::KnownHashesRef known_ = std::make_shared<watcher::KnownHashes>();
  std::shared_ptr<store::StateStore> store_;
  std::shared_ptr<SyncManager> mgr_;
  std::optional<OutboxFault> fault_;
  int kills_ = 0;
  // Last: stopped first, while everything its tasks use is still there.
  std::optional<rt::Runtime> runtime_;
};

// A run against a service that answers each edit with an "ack", as the real one does.
class AckingRun : public OutboxRun {
 protected:
  void SetUp() override {
    OutboxRun::SetUp();
    testing::fake::WsAnswers answers;
    answers.ack_edits = true;
    server_.answer(answers);
  }
};

}  // namespace velmor::sync
