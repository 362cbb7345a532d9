/*
 * Tests keep_local_copy_at and copy_stamp. keep_local_copy_at copies a file to a sibling named
 * after the whole file name plus ".local-" and a UTC second stamp, adding a "-N" counter when that
 * name is taken. It returns the copy's path relative to the mirror and logs it, and copy_stamp
 * formats the stamp. The tests check content, permission bits and the untouched source. They also
 * check that existing entries or links at a candidate name are skipped and never written through,
 * that concurrent keeps get distinct names, and that failures leave nothing behind.
 */
#include "reconcile/kept_copy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "support/temp_dir.hpp"

namespace velmor::reconcile {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// 2025-03-14 09:15:02 UTC
const std::chrono::system_clock::time_point kAt = std::chrono::system_clock::from_time_t(1741943702);

// Lists only the folder's direct entries. Used to prove that no temporary or claim file is left.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(CopyStamp, FormatsUtcSeconds) {
  EXPECT_EQ(copy_stamp(kAt), "20250314-091502");
  // Sub-second parts are dropped, not rounded.
  EXPECT_EQ(copy_stamp(kAt + std::chrono::milliseconds(999)), "20250314-091502");
  // Before 1970 the stamp still reads as the calendar time.
  EXPECT_EQ(copy_stamp(std::chrono::system_clock::from_time_t(-1)), "19691231-235959");
}

TEST(KeepLocalCopy, NamesTheCopyAfterTheWholeFileName) {
  struct Case {
    std::string mirror_path;
    std::string copy_path;
  };
  // The suffix follows the full name, including the extension, a name with no extension and a name
  // that starts with a dot. The returned path keeps the mirror path's folders.
  const Case cases[] = {
      {"scene.tscn", "scene.tscn.local-20250314-091502"},
      {"levels/one.tscn", "levels/one.tscn.local-20250314-091502"},
      {"Makefile", "Makefile.local-20250314-091502"},
      {".gitignore", ".gitignore.local-20250314-091502"},
      {"a/b/c.gd", "a/b/c.gd.local-20250314-091502"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / c.mirror_path, "local edit of " + c.mirror_path);
    Result<std::string> r = keep_local_copy_at(dir / c.mirror_path, c.mirror_path, kAt);
    ASSERT_TRUE(r.ok()) << c.mirror_path << ": " << r.error();
    EXPECT_EQ(*r, c.copy_path);
    EXPECT_EQ(read_file(dir / c.copy_path), "local edit of " + c.mirror_path);
    EXPECT_EQ(read_file(dir / c.mirror_path), "local edit of " + c.mirror_path);
    // Nothing else is left in the folder: no temporary file, no claim.
    EXPECT_EQ(names_in((dir / c.copy_path).parent_path()).size(), 2u) << c.mirror_path;
  }
}

TEST(KeepLocalCopy, TakenNamesGetACounter) {
  TempDir dir;
  write_file(dir / "scene.tscn", "mine");
  write_file(dir / "scene.tscn.local-20250314-091502", "older copy");
  // The counter starts at -2, and any entry, even a folder, takes a name. So -3 is chosen.
  fs::create_directory(dir / "scene.tscn.local-20250314-091502-2");  // a folder takes the name too

  Result<std::string> r = keep_local_copy_at(dir / "scene.tscn", "scene.tscn", kAt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "scene.tscn.local-20250314-091502-3");
  EXPECT_EQ(read_file(dir / *r), "mine");
  EXPECT_EQ(read_file(dir / "scene.tscn.local-20250314-091502"), "older copy");

  // With the same stamp again, -3 is now taken too, so -4 is chosen.
  r = keep_local_copy_at(dir / "scene.tscn", "scene.tscn", kAt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "scene.tscn.local-20250314-091502-4");
}

TEST(KeepLocalCopy, NeverWritesThroughALinkAtTheCandidate) {
  TempDir dir;
  write_file(dir / "a.gd", "mine");
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directory(elsewhere);
  // One dangling link and one to an existing file.
  fs::create_symlink(elsewhere / "planted", dir / "a.gd.local-20250314-091502");
  write_file(elsewhere / "victim", "keep me");
  fs::create_symlink(elsewhere / "victim", dir / "a.gd.local-20250314-091502-2");

  Result<std::string> r = keep_local_copy_at(dir / "a.gd", "a.gd", kAt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "a.gd.local-20250314-091502-3");
  EXPECT_FALSE(fs::exists(elsewhere / "planted"));
  EXPECT_EQ(read_file(elsewhere / "victim"), "keep me");
  EXPECT_TRUE(fs::is_symlink(dir / "a.gd.local-20250314-091502"));
  EXPECT_EQ(read_file(dir / *r), "mine");
}

TEST(KeepLocalCopy, ConcurrentKeepsGetDistinctNames) {
  TempDir dir;
  const std::string content(200000, 'x');
  write_file(dir / "big.gd", content);
  constexpr int kThreads = 8;
  // The latch releases all eight threads at once, so they race for the same stamp.
  std::latch start(kThreads);
  // Prefilled with an error, so a thread that never ran fails the ok check.
  std::vector<Result<std::string>> results(kThreads, Result<std::string>(err("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = keep_local_copy_at(dir / "big.gd", "big.gd", kAt);
    });
  for (auto& t : threads) t.join();

  std::set<std::string> names;
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error();
    names.insert(*r);
    EXPECT_EQ(read_file(dir / *r), content) << *r;
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads));
  // Eight copies plus the original, with nothing else left over.
  EXPECT_EQ(names_in(dir.path()).size(), static_cast<std::size_t>(kThreads) + 1);
}

TEST(KeepLocalCopy, CopiesThePermissionBits) {
  TempDir dir;
  write_file(dir / "run.py", "#!");
  // Mode 0740, including the execute bit, must carry over to the copy.
  fs::permissions(dir / "run.py", fs::perms::owner_all | fs::perms::group_read);
  Result<std::string> r = keep_local_copy_at(dir / "run.py", "run.py", kAt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fs::status(dir / *r).permissions(), fs::perms::owner_all | fs::perms::group_read);
}

TEST(KeepLocalCopy, FailureNamesThePathAndLeavesNothing) {
  TempDir dir;
  fs::create_directories(dir / "a");
  Result<std::string> r = keep_local_copy_at(dir / "a/gone.gd", "a/gone.gd", kAt);
  ASSERT_FALSE(r.ok());
  // The error is "keep local copy of <mirror path>: <system reason> (os error <errno>)", naming
  // the mirror-relative path, not the absolute one.
  EXPECT_EQ(r.error(), "keep local copy of a/gone.gd: No such file or directory (os error 2)");

  fs::create_directories(dir / "a/folder.gd");
  r = keep_local_copy_at(dir / "a/folder.gd", "a/folder.gd", kAt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "keep local copy of a/folder.gd: Is a directory (os error 21)");
  // No copy or temporary file is left next to the folder.
  EXPECT_EQ(names_in(dir / "a"), std::set<std::string>{"folder.gd"});
}

TEST(KeepLocalCopy, LogsTheCopyAtWarn) {
  TempDir dir;
  write_file(dir / "levels/one.tscn", "x");
  log::Capture capture;
  ASSERT_TRUE(keep_local_copy_at(dir / "levels/one.tscn", "levels/one.tscn", kAt).ok());
  auto lines = capture.lines();
  // Finds the first captured line from the reconcile target, which must be at Warn.
  auto it = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.target == "velmor::reconcile"; });
  ASSERT_NE(it, lines.end());
  EXPECT_EQ(it->level, log::Level::Warn);
  EXPECT_EQ(it->message,
            "[mirror] kept this computer's copy of levels/one.tscn as levels/one.tscn.local-20250314-091502");
}

}  // namespace
}  // namespace velmor::reconcile
