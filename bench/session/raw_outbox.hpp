#pragma once
// The baselines' own writes: outbox rows inserted with SQLite alone, on a connection of
// their own to a state database the store made.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_util.hpp"

namespace velmor::bench {

// A connection of its own with SQLite's defaults; null when it does not open.
inline sqlite3* open_raw(const std::filesystem::path& db_file) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_file.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  return db;
}

// `n` rows for game "1" inserted into db_file, `per_commit` to a commit (1: each its own);
// row(i) gives the i-th row's path and content. The seconds they took, or -1.
template <class Row>
double raw_outbox_inserts(const std::filesystem::path& db_file, int n, int per_commit, Row row) {
  sqlite3* db = open_raw(db_file);
  if (!db) return -1;
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO outbox (game_id, op, path, encoding, content_blob, created_at) "
                     "VALUES ('1', 'put', ?, 'base64', ?, '2026-01-01T00:00:00Z')",
                     -1, &ins, nullptr);
  bool ok = true;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n && ok;) {
    if (per_commit > 1) ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (int k = 0; k < per_commit && i < n && ok; ++k, ++i) {
      const std::pair<std::string, std::string> r = row(i);
      sqlite3_bind_text(ins, 1, r.first.data(), static_cast<int>(r.first.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(ins, 2, r.second.data(), static_cast<int>(r.second.size()), SQLITE_STATIC);
      ok = sqlite3_step(ins) == SQLITE_DONE;
      sqlite3_reset(ins);
    }
    if (per_commit > 1 && ok) ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  const double secs = seconds_since(t0);
  sqlite3_finalize(ins);
  sqlite3_close(db);
  return ok ? secs : -1;
}

// Every outbox row of db_file deleted oldest first, `per_commit` to a commit, as the store
// would with its connection's defaults (the library's secure delete wipes each row's
// pages). The seconds they took, or -1.
inline double raw_outbox_deletes(const std::filesystem::path& db_file, int per_commit) {
  sqlite3* db = open_raw(db_file);
  if (!db) return -1;
  sqlite3_stmt* ids = nullptr;
  sqlite3_stmt* del = nullptr;
  sqlite3_prepare_v2(db, "SELECT id FROM outbox ORDER BY id", -1, &ids, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM outbox WHERE id = ?", -1, &del, nullptr);
  std::vector<sqlite3_int64> all;
  while (sqlite3_step(ids) == SQLITE_ROW) all.push_back(sqlite3_column_int64(ids, 0));
  sqlite3_finalize(ids);
  bool ok = true;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < all.size() && ok;) {
    ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (int k = 0; k < per_commit && i < all.size() && ok; ++k, ++i) {
      sqlite3_bind_int64(del, 1, all[i]);
      ok = sqlite3_step(del) == SQLITE_DONE;
      sqlite3_reset(del);
    }
    if (ok) ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  const double secs = seconds_since(t0);
  sqlite3_finalize(del);
  sqlite3_close(db);
  return ok ? secs : -1;
}

}  // namespace velmor::bench
