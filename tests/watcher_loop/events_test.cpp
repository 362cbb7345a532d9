/*
 * Drives a running watcher over a temporary mirror folder and checks the change and delete events
 * it sends: which file operations give an event, how many, and what each body carries. Each test
 * writes, copies, moves or removes files, then waits for the expected latest event per path. It
 * then sleeps through quiet(), so that any event still owed would appear before counting. Echoes
 * of known content, excluded paths, and folders created or removed in one step are covered. The
 * last case stops the watcher, empties the mirror and restarts it once for each engine kind.
 */
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "fixture.hpp"
#include "log/log.hpp"

namespace velmor::watcher::test {
namespace {

using Events = WatcherFixture;

// Recording the hash first makes the renamed temp file an echo of content already known; the temp
// name is also one the rules keep out, so neither step gives an event.
TEST_F(Events, OwnWriteAndAResaveOfTheSameBytesAreSilent) {
  start_ok();
  const std::string v1 = "extends Node\n";
  runtime.block_on(record_known_hash(*mgr->known_hashes, kGame, "a.gd", sha(v1)));
  write("a.gd.sync.tmp", v1);
  fs::rename(mirror / "a.gd.sync.tmp", mirror / "a.gd");
  quiet();
  EXPECT_TRUE(seen().empty());

  write("a.gd", v1);  // the user saves again, unchanged
  quiet();
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(known("a.gd"), sha(v1));  // dropping an echo leaves the entry

  // Only content that differs from the known hash is reported, and exactly once.
  write("a.gd", "extends Node2D\n");
  ASSERT_TRUE(wait_change("a.gd", sha("extends Node2D\n")));
  quiet();
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(Events, CopyOverAFileGivesOneChangeWithItsFacts) {
  write("scene.tscn", "old");
  testing::write_file(tmp / "src.tscn", "[gd_scene format=3]\n");
  start_ok();
  // cp writes into the file that already exists, which the test expects as kind modify rather than
  // create.
  sh("cp '" + (tmp / "src.tscn").string() + "' scene.tscn");
  ASSERT_TRUE(wait_change("scene.tscn", sha("[gd_scene format=3]\n")));
  quiet();
  auto all = seen();
  ASSERT_EQ(all.size(), 1u);
  struct stat st;
  ASSERT_EQ(::stat((mirror / "scene.tscn").c_str(), &st), 0);
  const nlohmann::json& b = all[0].body;
  EXPECT_EQ(all[0].name, kLocalChangeEvent);
  EXPECT_EQ(b["game_id"], kGame);
  // The size is the byte count of the copied text: 19 characters plus the newline gives 20.
  EXPECT_EQ(b["size"], 20);
  EXPECT_TRUE(b["mtime"].is_number_float());
  // mtime must equal the file's stat time as mtime_seconds converts it from seconds and
  // nanoseconds, sent as a float.
  EXPECT_DOUBLE_EQ(b["mtime"].get<double>(), mtime_seconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  EXPECT_EQ(b["is_binary"], false);
  EXPECT_EQ(b["kind"], "modify");
  EXPECT_EQ(known("scene.tscn"), sha("[gd_scene format=3]\n"));
  // The event reaches every view.
  EXPECT_EQ(sink->events()[0].label, "");
}

TEST_F(Events, NewFilesCarryTheirBinaryTest) {
  // The cut.txt case has 8191 bytes before a 2-byte "é", so a probe of 8192 bytes stops after its
  // first byte and the file counts as binary. The zero byte of late_zero.dat sits at offset 9000,
  // outside the probe, so that file counts as text.
  struct Case {
    const char* path;
    std::string content;
    bool binary;
  } cases[] = {
      {"text.txt", "plain text", false},
      {"empty.gd", "", false},
      {"zero.bin", std::string("a\0b", 3), true},
      {"cut.txt", std::string(8191, 'x') + "\xC3\xA9", true},  // the probe ends inside "é"
      {"late_zero.dat", std::string(9000, 'x') + std::string(1, '\0'), false},  // past the probe
  };
  start_ok();
  // All files are written before any wait, so their events can interleave; each must still give
  // exactly one create event.
  for (const Case& c : cases) write(c.path, c.content);
  for (const Case& c : cases) ASSERT_TRUE(wait_change(c.path, sha(c.content))) << c.path;
  quiet();
  for (const Case& c : cases) {
    auto evs = seen_for(c.path);
    ASSERT_EQ(evs.size(), 1u) << c.path;
    EXPECT_EQ(evs[0].body["is_binary"], c.binary) << c.path;
    EXPECT_EQ(evs[0].body["size"], c.content.size()) << c.path;
    EXPECT_EQ(evs[0].body["kind"], "create") << c.path;
  }
  EXPECT_EQ(seen_for("empty.gd")[0].body["content_hash"],
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The second write of each pair falls inside the debounce window of the first.
TEST_F(Events, TheLastWriteInsideTheWindowIsTheOneReported) {
  start_ok();
  struct Case {
    const char* path;
    std::chrono::milliseconds gap;
  } cases[] = {{"a.gd", 40ms}, {"b.gd", 120ms}, {"c.gd", 180ms}};
  for (const Case& c : cases) {
    write(c.path, "v1");
    std::this_thread::sleep_for(c.gap);
    write(c.path, "v2");
  }
  // Only the last event per path is pinned to v2; earlier events may exist, but each must be a
  // change.
  for (const Case& c : cases) EXPECT_TRUE(wait_change(c.path, sha("v2"))) << c.path;
  quiet();
  for (const Case& c : cases) {
    auto evs = seen_for(c.path);
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back().body["content_hash"], sha("v2")) << c.path;
    for (auto& e : evs) EXPECT_EQ(e.name, kLocalChangeEvent) << c.path;
  }

  // A later save, well past the window, is reported again.
  write("a.gd", "v3");
  EXPECT_TRUE(wait_change("a.gd", sha("v3")));
}

TEST_F(Events, FilesInABrandNewFolderAreReported) {
  start_ok();
  // The folders and the file come from one shell line, so the file may exist before the new
  // folders are watched; it must still give exactly one event.
  sh("mkdir -p x/y && echo hi > x/y/z.gd");
  ASSERT_TRUE(wait_change("x/y/z.gd", sha("hi\n")));
  quiet();
  EXPECT_EQ(seen().size(), 1u);
}

// The watch of the new folder is held back until its files are written, so the files can
// only be found by the walk of the new folder.
TEST_F(Events, FilesWrittenBeforeTheNewFoldersWatchAreReported) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Adds the watch as the platform call would, returning -errno on failure.
  auto real = [](int fd, const std::string& path, std::uint32_t mask) {
    int wd = ::inotify_add_watch(fd, path.c_str(), mask);
    return wd < 0 ? -errno : wd;
  };
  // Blocks the add for the "late" folder until released and signals first that it was entered, so
  // the files below are written while that folder has no watch.
  auto gated = [&, real](int fd, const std::string& path, std::uint32_t mask) {
    if (fs::path(path).filename() == "late") {
      std::unique_lock lk(m);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }
    return real(fd, path, mask);
  };
  start_ok(mirror::EngineKind::Godot, gated);
  fs::create_directory(mirror / "late");
  {
    std::unique_lock lk(m);
    // Waiting here ensures the watcher has reached the new folder before any file in it appears.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered; }));
  }
  write("late/one.gd", "1");
  write("late/deeper/two.tscn", "2");
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(wait_change("late/one.gd", sha("1")));
  EXPECT_TRUE(wait_change("late/deeper/two.tscn", sha("2")));
  quiet();
  // Exactly two events, one per file.
  EXPECT_EQ(seen().size(), 2u);
}

TEST_F(Events, RemovingATreeReportsEveryFile) {
  const std::vector<std::string> files = {"x/a.gd", "x/y/b.tscn", "x/y/z/c.json", "x/y/z/d.png"};
  for (auto& f : files) write(f, f);
  write("keep.gd", "k");
  start_ok();
  // rm -rf removes the subfolders and their watches as well; each of the four files must still get
  // one delete, and keep.gd none.
  sh("rm -rf x");
  for (auto& f : files) EXPECT_TRUE(wait_delete(f)) << f;
  quiet();
  EXPECT_EQ(seen().size(), files.size());
  for (auto& f : files) EXPECT_EQ(seen_for(f).size(), 1u) << f;
}

TEST_F(Events, RenameGivesDeleteOfOldAndChangeOfNew) {
  write("a.gd", "body");
  start_ok();
  log::Capture logs;
  // A rename inside the mirror is expected as a delete of the old path and a modify, not a create,
  // of the new one, with the delete logged as vanishing after Modify.
  sh("mv a.gd b.gd");
  ASSERT_TRUE(wait_delete("a.gd"));
  ASSERT_TRUE(wait_change("b.gd", sha("body")));
  quiet();
  EXPECT_EQ(seen().size(), 2u);
  EXPECT_EQ(seen_for("b.gd")[0].body["kind"], "modify");
  EXPECT_TRUE(logs.contains(log::Level::Info, "[watcher] LOCAL_DELETE a.gd (vanished after Modify)"));
}

TEST_F(Events, DeletionForgetsTheKnownHash) {
  write("a.gd", "body");
  start_ok();
  runtime.block_on(record_known_hash(*mgr->known_hashes, kGame, "a.gd", sha("body")));
  log::Capture logs;
  fs::remove(mirror / "a.gd");
  ASSERT_TRUE(wait_delete("a.gd"));
  quiet();
  EXPECT_EQ(seen().size(), 1u);
  // The delete body carries only the game id and the path.
  EXPECT_EQ(seen()[0].body, nlohmann::json::parse(R"({"game_id":"42","path":"a.gd"})"));
  EXPECT_EQ(known("a.gd"), std::nullopt);
  EXPECT_TRUE(logs.contains(log::Level::Info, "[watcher] LOCAL_DELETE a.gd"));
}

TEST_F(Events, CreatedAndDeletedAtOnceIsOneDelete) {
  start_ok();
  log::Capture logs;
  // The file is gone before the watcher reads it, so only a delete is sent, logged as vanishing
  // after Modify.
  write("blink.gd", "x");
  fs::remove(mirror / "blink.gd");
  ASSERT_TRUE(wait_delete("blink.gd"));
  quiet();
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Info, "[watcher] LOCAL_DELETE blink.gd (vanished after Modify)"));
}

TEST_F(Events, PathsTheRulesKeepOutGiveNothing) {
  struct Case {
    mirror::EngineKind kind;
    std::string path;
    bool reported;
  };
  using K = mirror::EngineKind;
  // Godot and Web keep out different paths; for example vite.config.ts passes for Godot but not
  // for Web, and addons/ is kept out for Godot only at the top level.
  const std::vector<Case> cases = {
      {K::Godot, "a.gd.sync.tmp", false},
      {K::Godot, "a.gd.local-20250314-091502", false},
      {K::Godot, "a.gd.local-20250314-091502-2", false},
      {K::Godot, "node_modules/pkg/index.js", false},
      {K::Godot, "addons/plugin/p.gd", false},
      {K::Godot, "icon.png.import", false},
      {K::Godot, "notes.xyz", false},
      {K::Godot, "export_presets.cfg", false},
      {K::Godot, ".velmor_meta.json", false},
      {K::Godot, "Makefile", false},
      {K::Godot, "vite.config.ts", true},
      {K::Godot, "deep/addons/p.gd", true},
      {K::Web, "addons/plugin/p.js", true},
      {K::Web, "vite.config.ts", false},
      {K::Web, "main.gd", false},
      {K::Web, "src/app.tsx", true},
  };
  for (K kind : {K::Godot, K::Web}) {
    sink->clear();
    // Each kind gets a fresh watcher over an emptied mirror and a cleared sink once the previous
    // loop has ended, so no earlier file or event is counted.
    runtime.block_on(stop_watcher(*mgr, kGame));
    ASSERT_TRUE(wait_loops_ended());
    fs::remove_all(mirror);
    fs::create_directories(mirror);
    start_ok(kind);
    log::Capture logs;
    for (auto& c : cases)
      if (c.kind == kind) write(c.path, "content of " + c.path);
    for (auto& c : cases) {
      if (c.kind == kind && c.reported) {
        EXPECT_TRUE(wait_change(c.path, sha("content of " + c.path))) << c.path;
      }
    }
    quiet();
    for (auto& c : cases) {
      if (c.kind != kind) continue;
      EXPECT_EQ(seen_for(c.path).size(), c.reported ? 1u : 0u) << c.path;
    }
    // Kept-out paths must also log nothing under the watcher's log target.
    for (auto& line : logs.lines()) EXPECT_NE(line.target, kLogTarget) << line.message;
  }
}

}  // namespace
}  // namespace velmor::watcher::test
