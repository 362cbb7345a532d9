// Mirror commands that wait for the state database: a wait holds up only the commands
// that need the database, never the runtime's workers; and a mirror write answered to the
// web client is in the database and on disk, whenever the process is killed.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "support/ack_pipe.hpp"
#include "mirror/hashing.hpp"

namespace velmor::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::read_file;
using velmor::testing::ScopedEnv;
using velmor::testing::TempDir;

std::string content_of(int i) { return "extends Node # file " + std::to_string(i) + "\n"; }
std::string path_of(int i) { return "level" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".gd"; }

json write_args(int i) {
  const std::string content = content_of(i);
  return {{"gameId", "1"},         {"path", path_of(i)},
          {"content", content},    {"encoding", "utf-8"},
          {"contentHash", mirror::sha256_hex(content)}};
}

// Answers of calls made without waiting for each, collected as they come.
class Answers {
 public:
  std::function<void(Answer)> slot(int i) {
    return [this, i](Answer a) {
      std::lock_guard lk(mu_);
      got_.emplace(i, std::move(a));
      cv_.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return got_.size() >= n; });
  }
  std::map<int, Answer> taken() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, Answer> got_;
};

class StoreOnDiskTest : public CommandTest {
 protected:
  void SetUp() override {
    auto opened = store::open_state_store();
    ASSERT_TRUE(opened.ok()) << opened.error();
    state_->store = *opened;
    state_->syncMgr = sync::new_sync_manager(state_->store);
    fs::create_directories(mirror());
    ASSERT_TRUE(store().upsert_link("1", "Game", mirror()).ok());
  }
  fs::path mirror() const { return dir_ / "Game"; }
  fs::path db_path() const { return data_.path() / "Velmor" / "sync" / "state.db"; }

  TempDir data_;
  ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().c_str()};
};

// Another program holds the database locked: the writes wait (up to SQLite's busy time),
// while a command that needs no database is answered at once, with more writes waiting
// than the runtime has workers.
TEST_F(StoreOnDiskTest, CommandsWaitingForALockedDatabaseLeaveTheRestRunning) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  Dispatcher d(runtime_, state_);
  Answers writes;
  const int kWrites = 4 * static_cast<int>(runtime_.worker_count());
  for (int i = 0; i < kWrites; ++i)
    ASSERT_TRUE(d.invoke_dispatch(Invoke{"write_local_mirror_file", write_args(i), writes.slot(i)}));
  // Answered by the time the lock is given up only if a worker was free for it.
  const Answer free = call_with(d, "mark_known_hash", json{{"path", "x.gd"}, {"hash", mirror::sha256_hex("x")}});
  EXPECT_TRUE(free.ok) << free.text;
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  ASSERT_TRUE(writes.wait_for(kWrites));
  for (const auto& [i, a] : writes.taken()) {
    EXPECT_TRUE(a.ok && json::parse(a.text)["wrote"] == true) << path_of(i) << ": " << a.text;
    EXPECT_EQ(*store().get_synced_hash("1", path_of(i)), mirror::sha256_hex(content_of(i))) << path_of(i);
  }
}

// A first pass adopts its local files in few writes; a row the database refuses ends the
// call with SQLite's text, and the files adopted before it stay adopted.
TEST_F(StoreOnDiskTest, FirstPassStoppedByARefusedRowKeepsTheRowsBeforeIt) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "DROP TABLE synced_files; CREATE TABLE synced_files (game_id TEXT NOT NULL, path TEXT NOT "
                           "NULL, hash TEXT NOT NULL CHECK (path <> 'm.gd'), PRIMARY KEY (game_id, path));",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  for (const char* name : {"a.gd", "b.gd", "m.gd", "z.gd"}) velmor::testing::write_file(mirror() / name, name);

  EXPECT_EQ(error("new_local_files", {{"gameId", "1"}, {"cloudPaths", json::array()}}),
            "CHECK constraint failed: path <> 'm.gd'");
  for (const char* name : {"a.gd", "b.gd"})
    EXPECT_EQ(*store().get_synced_hash("1", name), mirror::sha256_hex(name)) << name;
  for (const char* name : {"m.gd", "z.gd"}) EXPECT_EQ(*store().get_synced_hash("1", name), std::nullopt) << name;
}

}  // namespace

// A process killed while many mirror writes are in flight: after the restart every write
// it answered has its file and its manifest row, and no manifest row speaks for a file
// that is not there with that content (the next pass would take it for a local edit).
TEST(MirrorWriteKill, EveryAnsweredWriteHasItsFileAndItsRow) {
  TempDir dir;
  ScopedEnv xdg("XDG_DATA_HOME", (dir.path() / "data").c_str());
  const fs::path mirror = dir.path() / "Game";
  fs::create_directories(mirror);
  {
    auto s = store::open_state_store();
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE((*s)->upsert_link("1", "Game", mirror).ok());
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto s = store::open_state_store();
    if (!s.ok()) ::_exit(3);
    auto state = std::make_shared<ManagedState>();
    state->app = std::make_shared<AppHandle>();
    state->app->events = std::make_shared<velmor::testing::RecordingEventSink>();
    state->store = *s;
    state->syncMgr = sync::new_sync_manager(state->store);
    state->watcherMgr = watcher::new_watcher_manager();
    state->picked = std::make_shared<mirror::PickedFolders>();
    rt::Runtime runtime{rt::Runtime::Options{.workers = 2, .blocking_threads = 4}};
    Dispatcher d(runtime, state);
    std::mutex mu;
    std::condition_variable cv;
    int open = 0;
    for (int i = 0;; ++i) {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return open < 64; });
        ++open;
      }
      d.invoke_dispatch(Invoke{"write_local_mirror_file", write_args(i), [&, i, fd = pipe_fds[1]](Answer a) {
                                 if (!a.ok) ::_exit(4);
                                 // One short write(2) to a pipe is never torn.
                                 const std::string line = path_of(i) + "\n";
                                 if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                                   ::_exit(5);
                                 std::lock_guard lk(mu);
                                 --open;
                                 cv.notify_all();
                               }});
    }
  }
  ::close(pipe_fds[1]);

  velmor::testing::AckPipe acks(pipe_fds[0]);
  acks.read_until(300);
  ASSERT_TRUE(acks.kill_writer(child));
  ASSERT_GE(acks.count(), 300u) << "too few writes answered before the bound";

  const fs::path db_path = dir.path() / "data" / "Velmor" / "sync" / "state.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  std::vector<std::pair<std::string, std::string>> rows;
  auto collect = [](void* out, int, char** vals, char**) {
    static_cast<std::vector<std::pair<std::string, std::string>>*>(out)->emplace_back(vals[0], vals[1]);
    return 0;
  };
  std::vector<std::pair<std::string, std::string>> integrity;
  ASSERT_EQ(sqlite3_exec(db, "SELECT integrity_check, '' FROM pragma_integrity_check", collect, &integrity, nullptr), SQLITE_OK);
  EXPECT_EQ(integrity, (std::vector<std::pair<std::string, std::string>>{{"ok", ""}}));
  ASSERT_EQ(sqlite3_exec(db, "SELECT path, hash FROM synced_files WHERE game_id = '1'", collect, &rows, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  std::map<std::string, std::string> manifest(rows.begin(), rows.end());
  std::size_t lost = 0;
  for (const std::string& path : acks.lines()) {
    if (!manifest.count(path) || !fs::exists(mirror / path)) ++lost;
  }
  EXPECT_EQ(lost, 0u) << "of " << acks.count() << " answered writes";
  for (const auto& [path, hash] : manifest)
    EXPECT_EQ(mirror::sha256_hex(read_file(mirror / path)), hash) << path;
}

}  // namespace velmor::commands::testing
