// Quitting the program while it works: real processes on a private desktop.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fake_sync_service/fake_sync_service.hpp"
#include "mirror/hashing.hpp"
#include "tests/app/probe_session.hpp"

namespace velmor::testing {
namespace {

// A mirror pass as the web client runs it: each file's action asked for, a few at a time,
// each answer printed as "probe pass ...". Every file is in step with the cloud, so every
// action ends in a manifest write.
std::string mirror_pass(int files, const std::string& cloud_hash) {
  return R"JS(
    const b = window.__VELMOR__;
    const say = (m) => window.webkit.messageHandlers.probe.postMessage(m);
    let next = 0;
    const lane = async () => {
      for (let i = next++; i < )JS" +
         std::to_string(files) + R"JS(; i = next++) {
        try {
          await b.invoke('mirror_file_action', { gameId: '1', path: 'f' + i + '.gd', cloudHash: ')JS" +
         cloud_hash + R"JS(' });
          say('pass ok');
        } catch (e) {
          say('pass err ' + String(e));
        }
      }
    };
    for (let k = 0; k < 16; ++k) lane();
  )JS";
}

bool exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK;
  EXPECT_TRUE(ok) << sql << ": " << (msg ? msg : "");
  sqlite3_free(msg);
  return ok;
}

// push_local_edit of `path` as the web client makes it, not waited for: the program answers
// an edit on a live connection once it is sent or in the outbox. `content` is a JS
// expression.
std::string edit_without_waiting(const std::string& path, const std::string& content) {
  return R"JS(
    const b = window.__VELMOR__;
    const say = (m) => window.webkit.messageHandlers.probe.postMessage(m);
    b.invoke('push_local_edit', { gameId: '1', requestId: 'r-)JS" +
         path + "', path: '" + path + "', content: " + content + R"JS(, encoding: 'utf-8' })
      .then(() => say('edit ok )JS" +
         path + R"JS('), (e) => say('edit err )JS" + path + R"JS( ' + String(e)));
  )JS";
}

// The program's database, read by another program once it has ended.
std::vector<std::string> outbox_paths(const fs::path& db_file) {
  std::vector<std::string> paths;
  sqlite3* db = nullptr;
  if (sqlite3_open(db_file.c_str(), &db) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db_file;
    sqlite3_close(db);
    return paths;
  }
  sqlite3_stmt* st = nullptr;
  const char* sql = "SELECT path FROM outbox WHERE game_id = '1' ORDER BY id";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW)
      paths.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  } else {
    ADD_FAILURE() << sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return paths;
}

// The user closes the window during a mirror pass while another program holds the state
// database (so store calls are still waiting when the workers stop): the program ends
// with 0 and no sanitizer finds anything.
TEST(QuitProcess, ClosingTheWindowDuringAMirrorPassEndsWithZero) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  const fs::path game = home.dir / "Game";
  fs::create_directories(game);
  constexpr int kFiles = 500;
  for (int i = 0; i < kFiles; ++i) write_file(game / ("f" + std::to_string(i) + ".gd"), "extends Node\n");

  RunningInstance app(desk, home);
  ASSERT_EQ(app.ready(), "null") << app.process().all_stderr();
  // The program has opened its database by now; the link goes in beside it.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((home.data / "Velmor" / "sync" / "state.db").c_str(), &other), SQLITE_OK);
  ASSERT_TRUE(exec(other, "INSERT INTO links (game_id, engine_game_name, local_path, created_at) VALUES ('1', "
                          "'Game', '" + game.string() + "', '2024-01-01T00:00:00+00:00')"));
  // Every write now waits out SQLite's busy time, one round of the store after another.
  ASSERT_TRUE(exec(other, "BEGIN IMMEDIATE"));

  app.process().write_stdin(json(mirror_pass(kFiles, mirror::sha256_hex("extends Node\n"))).dump() + "\n");
  std::string seen;
  std::optional<std::string> line;
  for (line = app.next_line(); line && !line->starts_with("probe pass "); line = app.next_line()) seen += *line + "\n";
  ASSERT_TRUE(line) << seen << app.process().all_stderr();
  EXPECT_EQ(*line, "probe pass err database is locked");

  // Held until the end: what waits for the database then still waits when the runtime goes,
  // and the store's last calls wait out their busy time before the program can end.
  const std::optional<int> code = app.close(90s);
  exec(other, "ROLLBACK");
  sqlite3_close(other);
  EXPECT_EQ(code, 0) << app.process().all_stderr();
  const std::string err = app.process().all_stderr();
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

// The user closes the window while a live sync session sends a put at the inline limit to
// a service that stopped reading, the put still waiting before its outbox copy is written
// and a newer edit made meanwhile: the program ends with 0, no sanitizer finds anything,
// and the put is kept for the next run (or reached the service).
TEST(QuitProcess, ClosingTheWindowDuringAStalledSendEndsWithZero) {
  fake::FakeSyncService service;
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  const fs::path game = home.dir / "Game";
  fs::create_directories(game);

  // An edit's wait before its outbox copy is written, and the time a send may move nothing,
  // outlast the test.
  RunningInstance app(desk, home, {}, {{"VELMOR_TEST_TIME_SCALE", "1000"}});
  ASSERT_EQ(app.ready(), "null") << app.process().all_stderr();
  const fs::path db_file = home.data / "Velmor" / "sync" / "state.db";
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &other), SQLITE_OK);
    const bool linked = exec(other, "INSERT INTO links (game_id, engine_game_name, local_path, created_at) VALUES "
                                    "('1', 'Game', '" + game.string() + "', '2024-01-01T00:00:00+00:00')");
    sqlite3_close(other);
    ASSERT_TRUE(linked);
  }
  ASSERT_EQ(app.invoke_with("start_sync", {{"gameId", "1"}, {"wsUrl", service.ws_url("/sync/1?token=t")}}),
            "probe answer ok null")
      << app.process().all_stderr();
  ASSERT_TRUE(service.wait_until([&] { return service.text_count(0) >= 1; }, 30s));  // the subscription
  service.pause_reading(0, true);

  const auto run_script = [&](const std::string& script) {
    app.process().write_stdin(json(script).dump() + "\n");
    std::string seen;
    std::optional<std::string> line;
    for (line = app.next_line(); line && *line != "probe ran"; line = app.next_line()) seen += *line + "\n";
    return ::testing::AssertionResult(line.has_value()) << seen << app.process().all_stderr();
  };
  // More than the sockets hold: the write waits for the service.
  ASSERT_TRUE(run_script(edit_without_waiting("big.tscn", "'x'.repeat(8 * 1024 * 1024)")));
  // Far more than a Ping: the put is being written.
  ASSERT_TRUE(service.wait_until([&] { return service.unread_bytes(0) > (64u << 10); }, 120s))
      << app.process().all_stderr();
  ASSERT_TRUE(run_script(edit_without_waiting("newer.gd", "'print(2)\\n'")));
  // Written to the folder before it is queued.
  ASSERT_TRUE(service.wait_until(
      [&] { return fs::exists(game / "newer.gd") && read_file(game / "newer.gd") == "print(2)\n"; }, 120s));

  const std::optional<int> code = app.close(60s);
  EXPECT_EQ(code, 0) << app.process().all_stderr();
  const std::string err = app.process().all_stderr();
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;

  service.pause_reading(0, false);
  ASSERT_TRUE(service.wait_until([&] { return service.peer_closed(0); }, 60s));
  bool reached = false;
  for (auto& f : service.received(0))
    reached = reached || (f.op == fake::WsOp::Text && f.payload.find(R"("path":"big.tscn")") != std::string::npos);
  const std::vector<std::string> kept = outbox_paths(db_file);
  EXPECT_TRUE(reached || std::count(kept.begin(), kept.end(), "big.tscn") == 1) << kept.size() << " rows";
}

}  // namespace
}  // namespace velmor::testing
