// Quitting the program while it works: real processes on a private desktop.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace velmor::testing
