/*
 * Tests the recursive folder watcher end to end on real temporary folders, then tests its inotify
 * bookkeeping by feeding it hand-built records. A Recorder stores every item the handler receives
 * under one mutex. It lets a test block on a condition variable until an expected event or error
 * shows up or the deadline passes. sync writes a fresh sentinel file and waits for its create, so
 * checks made afterwards see everything caused before it. start builds, configures and starts a
 * watcher, and sh runs shell bursts inside a folder. FedTree drives detail::InotifyTree directly
 * on a real inotify descriptor, records each watch descriptor by path and collects items
 * synchronously.
 */
#include "platform/folder_watcher.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "log/log.hpp"
#include "platform/inotify_tree.hpp"
#include "support/temp_dir.hpp"

namespace velmor::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmor::testing::TempDir;
using velmor::testing::write_file;
using Kind = FolderEventKind;

// Upper bound for every Recorder wait and for how long dropping the watcher may take; a condition
// still false after this fails the test instead of hanging it.
constexpr auto kDeadline = 5s;

// Gives dump readable kinds; the trailing "?" covers a value outside the listed enumerators.
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::any: return "any";
    case Kind::access: return "access";
    case Kind::create: return "create";
    case Kind::modify: return "modify";
    case Kind::remove: return "remove";
    case Kind::other: return "other";
  }
  return "?";
}

// One path of a delivered event; an event with several paths becomes several Seen entries sharing
// its kind.
struct Seen {
  Kind kind;
  fs::path path;
};

// Collects what the watcher delivers; waits with a deadline.
class Recorder {
 public:
  // The lambda captures this, so the Recorder must outlive every watcher using the handler. Each
  // call notes the calling thread and then does one of two things: it splits a FolderEvent into
  // one Seen per path and keeps its path count, or it stores a WatchError's text. It then wakes
  // all waiters.
  WatchHandler handler() {
    return [this](WatchItem item) {
      std::lock_guard lock(mutex_);
      threads_.insert(std::this_thread::get_id());
      if (auto* e = std::get_if<FolderEvent>(&item)) {
        for (const auto& p : e->paths) events_.push_back({e->kind, p});
        paths_per_event_.push_back(e->paths.size());
      } else {
        errors_.push_back(std::get<WatchError>(item).text());
      }
      cv_.notify_all();
    };
  }

  // Returns the last result of done, so false means the deadline passed. done runs with the mutex
  // held, so it must use index_of or members directly; the locking accessors would deadlock on
  // this non-recursive mutex.
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kDeadline, done);
  }
  // Searches the whole history from index 0, so an event that arrived before the call also
  // satisfies it.
  bool wait_event(Kind kind, const fs::path& path) {
    return wait([&] { return index_of(kind, path, 0) >= 0; });
  }
  // Matches on path alone, for files whose first kind depends on a race between the write and the
  // watch.
  bool wait_any_event(const fs::path& path) {
    return wait([&] {
      return std::any_of(events_.begin(), events_.end(), [&](const Seen& s) { return s.path == path; });
    });
  }
  // True once any error has arrived, including errors that came before the call.
  bool wait_error() {
    return wait([&] { return !errors_.empty(); });
  }
  // Records are delivered in order, so once an event for a fresh file arrives, everything
  // caused before it has been delivered too.
  void sync(const fs::path& folder) {
    // The incremented counter makes each sentinel name new, so its create can't be one from an
    // earlier sync; the "sentinel-" prefix lets the burst test skip these paths.
    fs::path p = folder / ("sentinel-" + std::to_string(++sentinels_));
    write_file(p, "s");
    // A fatal assertion in a void helper returns only from sync, so the calling test goes on after
    // a failure here.
    ASSERT_TRUE(wait_event(Kind::create, p)) << p;
  }

  // Copies under the lock so callers can iterate while the handler thread keeps appending.
  std::vector<Seen> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<std::size_t> paths_per_event() const {
    std::lock_guard lock(mutex_);
    return paths_per_event_;
  }
  // First index at or after `from` of that kind and path, or -1. Caller holds the lock or
  // works on a copy.
  long index_of(Kind kind, const fs::path& path, long from) const {
    // Example: with events [create a, modify a], looking for modify a from 1 returns 1; from 2 the
    // loop never runs and the result is -1.
    for (std::size_t i = static_cast<std::size_t>(from); i < events_.size(); ++i) {
      if (events_[i].kind == kind && events_[i].path == path) return static_cast<long>(i);
    }
    return -1;
  }
  // Locking wrapper around index_of, for use outside wait predicates.
  long find(Kind kind, const fs::path& path, long from = 0) const {
    std::lock_guard lock(mutex_);
    return index_of(kind, path, from);
  }
  // Distinct ids of the threads that called the handler; a size of one means a single delivering
  // thread.
  std::set<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // Lists one line per Seen and then one per error; it is streamed after failed expectations so
  // the whole history shows.
  std::string dump() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& s : events_) out += std::string(kind_name(s.kind)) + " " + s.path.string() + "\n";
    for (const auto& e : errors_) out += "error " + e + "\n";
    return out;
  }

 private:
  // mutable so the const accessors can lock; it guards the four containers below against the
  // handler thread.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Seen> events_;
  std::vector<std::size_t> paths_per_event_;
  std::vector<std::string> errors_;
  std::set<std::thread::id> threads_;
  // Touched only by sync on the test thread, so the lock does not cover it.
  int sentinels_ = 0;
};

// The add-watch function defaults to empty, and default WatcherConfig is applied before watching.
// If creation fails, the test failure is recorded and null is returned, so callers ASSERT_TRUE the
// result. A failed watch() is recorded too, but the watcher is still returned.
std::unique_ptr<RecursiveWatcher> start(Recorder& rec, const fs::path& root, AddWatchFn add = {}) {
  auto w = RecursiveWatcher::create(rec.handler(), std::move(add));
  EXPECT_TRUE(w.ok()) << w.error();
  if (!w.ok()) return nullptr;
  (*w)->configure(WatcherConfig{});
  Status st = (*w)->watch(root);
  EXPECT_TRUE(st.ok()) << st.error();
  return std::move(w).value();
}

// The && means the command does not run if cd fails. A nonzero exit status fails the calling test,
// which keeps running because only this helper returns.
void sh(const fs::path& cwd, const std::string& command) {
  std::string full = "cd '" + cwd.string() + "' && " + command;
  ASSERT_EQ(std::system(full.c_str()), 0) << full;
}

// Substring match on the path text, used to assert that a name or an outside folder was never
// reported with any kind.
bool mentions(const std::vector<Seen>& events, const std::string& part) {
  return std::any_of(events.begin(), events.end(),
                     [&](const Seen& s) { return s.path.string().find(part) != std::string::npos; });
}

// Files present before watch() get no create. A file written later gives a create and a modify but
// never the any or access kinds, and every event carries exactly one path.
TEST(FolderWatcher, FileWritesAreCreateAndModifyAndOldFilesStayQuiet) {
  TempDir root;
  write_file(root / "old.gd", "before");
  Recorder rec;
  auto w = start(rec, root.path());
  ASSERT_TRUE(w);

  write_file(root / "a.gd", "one");
  EXPECT_TRUE(rec.wait_event(Kind::create, root / "a.gd")) << rec.dump();
  EXPECT_TRUE(rec.wait_event(Kind::modify, root / "a.gd")) << rec.dump();

  // The count taken here limits the search for old.gd's modify to events after the append.
  long before = static_cast<long>(rec.count());
  {
    std::ofstream out(root / "old.gd", std::ios::app);
    out << " and after";
  }
  EXPECT_TRUE(rec.wait([&] { return rec.index_of(Kind::modify, root / "old.gd", before) >= 0; }))
      << rec.dump();
  // Syncing before the negative checks means any late event would already be in the history.
  rec.sync(root.path());
  EXPECT_EQ(rec.find(Kind::create, root / "old.gd"), -1) << "existing files are not reported";
  EXPECT_EQ(rec.find(Kind::any, root / "a.gd"), -1);
  EXPECT_EQ(rec.find(Kind::access, root / "a.gd"), -1);
  for (std::size_t n : rec.paths_per_event()) EXPECT_EQ(n, 1u);
  EXPECT_TRUE(rec.errors().empty()) << rec.dump();
  // Everything arrives on the watcher's one thread.
  ASSERT_EQ(rec.threads().size(), 1u);
  // Delivery happens off the test thread.
  EXPECT_NE(*rec.threads().begin(), std::this_thread::get_id());
}

// The first handler call throws, and the watcher is expected to log that at error level and keep
// delivering. exchange returns false only on the first call, so exactly one call throws, and the
// test waits only for second.gd.
TEST(FolderWatcher, HandlerThatThrowsIsLoggedAndWatchingGoesOn) {
  log::Capture capture;
  TempDir root;
  Recorder rec;
  auto inner = rec.handler();
  std::atomic<bool> thrown{false};
  auto w = RecursiveWatcher::create([&](WatchItem item) {
    if (!thrown.exchange(true)) throw std::runtime_error("receiver broke");
    inner(std::move(item));
  });
  ASSERT_TRUE(w.ok()) << w.error();
  ASSERT_TRUE((*w)->watch(root.path()).ok());
  write_file(root / "first.gd", "1");
  write_file(root / "second.gd", "2");
  EXPECT_TRUE(rec.wait_event(Kind::create, root / "second.gd")) << rec.dump();
  EXPECT_TRUE(capture.contains(log::Level::Error, "receiver broke"));
}

// Each shell iteration makes a nested tree and writes a file at once. z.gd is checked with
// wait_any_event because whether it shows as create or modify depends on who wins the race.
TEST(FolderWatcher, FilesWrittenIntoBrandNewFoldersAreReported) {
  TempDir root;
  Recorder rec;
  auto w = start(rec, root.path());
  ASSERT_TRUE(w);

  // The file is written before the watch on its folder can exist: only the walk finds it.
  // Several trees at once, so the race goes both ways.
  sh(root.path(), "for i in 0 1 2 3 4 5 6 7 8 9; do mkdir -p t$i/x/y && echo hi > t$i/x/y/z.gd; done");
  for (int i = 0; i < 10; ++i) {
    fs::path t = root / ("t" + std::to_string(i));
    EXPECT_TRUE(rec.wait_event(Kind::create, t)) << rec.dump();
    EXPECT_TRUE(rec.wait_event(Kind::create, t / "x" / "y")) << rec.dump();
    EXPECT_TRUE(rec.wait_any_event(t / "x" / "y" / "z.gd")) << rec.dump();
  }
  // And the new folders are watched from then on.
  write_file(root / "t3/x/y/later.gd", "later");
  // later.gd is written once t3/x/y is watched, so its modify has to come from that folder's own
  // watch.
  EXPECT_TRUE(rec.wait_event(Kind::modify, root / "t3/x/y/later.gd")) << rec.dump();
}

// Runs twice: once with watches set up by the initial walk, and once with watches added while the
// tree is being made. Either way, rm -rf must produce a remove for every file and folder; the
// order among them is not checked.
TEST(FolderWatcher, RemovedTreeReportsEveryFileAndFolder) {
  const std::vector<std::string> files = {"x/a.gd", "x/y/b.gd", "x/y/z/c.gd"};
  const std::vector<std::string> folders = {"x/y/z", "x/y", "x"};
  for (bool before_watch : {true, false}) {
    SCOPED_TRACE(before_watch ? "tree existed before the watch" : "tree made while watching");
    TempDir root;
    Recorder rec;
    if (before_watch) {
      for (const auto& f : files) write_file(root / f, "content");
    }
    auto w = start(rec, root.path());
    ASSERT_TRUE(w);
    if (!before_watch) {
      for (const auto& f : files) write_file(root / f, "content");
      // Waiting for every file makes sure each folder's watch exists before the removal starts.
      for (const auto& f : files) ASSERT_TRUE(rec.wait_any_event(root / f)) << rec.dump();
    }
    // Only removes at or after this index count, so nothing from before the rm satisfies the
    // checks.
    long from = static_cast<long>(rec.count());
    sh(root.path(), "rm -rf x");
    for (const auto& p : files) {
      EXPECT_TRUE(rec.wait([&] { return rec.index_of(Kind::remove, root / p, from) >= 0; }))
          << p << "\n" << rec.dump();
    }
    for (const auto& p : folders) {
      EXPECT_TRUE(rec.wait([&] { return rec.index_of(Kind::remove, root / p, from) >= 0; }))
          << p << "\n" << rec.dump();
    }
    rec.sync(root.path());
    EXPECT_TRUE(rec.errors().empty()) << rec.dump();
  }
}

TEST(FolderWatcher, TreeMadeAndRemovedInABurstEndsWithRemoves) {
  TempDir root;
  Recorder rec;
  auto w = start(rec, root.path());
  ASSERT_TRUE(w);
  // Each tree is created and deleted within one shell iteration, so the watcher races the shell.
  // No particular event is required.
  sh(root.path(),
     "for i in 0 1 2 3 4 5 6 7 8 9; do mkdir -p b$i/x/y && echo hi > b$i/x/y/z.gd && rm -rf b$i; done");
  rec.sync(root.path());
  // Whatever the watcher had time to see, every path it reported must end removed.
  std::map<fs::path, Kind> last;
  // Later assignments overwrite earlier ones, leaving the last kind seen for each path.
  for (const Seen& s : rec.events()) last[s.path] = s.kind;
  for (const auto& [path, kind] : last) {
    // rfind at position 0 is a prefix test; it skips the sentinel file from sync.
    if (path.filename().string().rfind("sentinel-", 0) == 0) continue;
    EXPECT_EQ(kind, Kind::remove) << path << "\n" << rec.dump();
  }
  EXPECT_TRUE(rec.errors().empty()) << rec.dump();
}

// A rename inside the root is expected as a modify of the source path followed by a modify of the
// target, never as a remove of either. This covers a plain mv and a temp file renamed over an
// existing file.
TEST(FolderWatcher, RenamesAreModifiesOfTheOldAndTheNewPath) {
  struct Case {
    const char* what;
    const char* command;
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      {"mv a b", "mv a.gd b.gd", "a.gd", "b.gd"},
      {"write to a temporary file, rename over", "printf new > f.gd.tmp && mv f.gd.tmp f.gd",
       "f.gd.tmp", "f.gd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    write_file(root / "a.gd", "a");
    write_file(root / "f.gd", "old");
    Recorder rec;
    auto w = start(rec, root.path());
    ASSERT_TRUE(w);
    sh(root.path(), c.command);
    ASSERT_TRUE(rec.wait_event(Kind::modify, root / c.to)) << rec.dump();
    // First modify of the old path; in the temp-file case it can come from printf's write, which
    // still precedes the rename's modify of f.gd.
    long old_at = rec.find(Kind::modify, root / c.from);
    ASSERT_GE(old_at, 0) << rec.dump();
    // The old path comes first, and the last word on it is the modify.
    EXPECT_LT(old_at, rec.find(Kind::modify, root / c.to, old_at)) << rec.dump();
    rec.sync(root.path());
    // Checked after sync, so a late remove of either path would already have been recorded.
    EXPECT_EQ(rec.find(Kind::remove, root / c.from), -1) << rec.dump();
    EXPECT_EQ(rec.find(Kind::remove, root / c.to), -1) << rec.dump();
  }
}

// A folder moved in from outside is expected to show as a modify of its name, then as creates for
// everything found by walking it. Its subfolders are watched from then on.
TEST(FolderWatcher, FolderMovedInIsWalkedAndWatched) {
  TempDir root;
  TempDir outside;
  write_file(outside / "d/a.gd", "a");
  write_file(outside / "d/sub/b.gd", "b");
  Recorder rec;
  auto w = start(rec, root.path());
  ASSERT_TRUE(w);

  fs::rename(outside / "d", root / "d");
  EXPECT_TRUE(rec.wait_event(Kind::modify, root / "d")) << rec.dump();
  for (const char* p : {"d/a.gd", "d/sub", "d/sub/b.gd"}) {
    EXPECT_TRUE(rec.wait_event(Kind::create, root / p)) << p << "\n" << rec.dump();
  }
  write_file(root / "d/sub/c.gd", "c");
  EXPECT_TRUE(rec.wait_event(Kind::create, root / "d/sub/c.gd")) << rec.dump();
}

// A folder moved out is expected to show as a modify of its name, then as a remove for every known
// file and subfolder, including new.gd added while watching.
TEST(FolderWatcher, FolderMovedOutReportsItsFilesRemovedAndIsNoLongerWatched) {
  TempDir root;
  TempDir outside;
  write_file(root / "d/a.gd", "a");
  write_file(root / "d/sub/b.gd", "b");
  Recorder rec;
  auto w = start(rec, root.path());
  ASSERT_TRUE(w);
  write_file(root / "d/sub/new.gd", "seen while watching");
  ASSERT_TRUE(rec.wait_event(Kind::create, root / "d/sub/new.gd")) << rec.dump();

  fs::rename(root / "d", outside / "d");
  EXPECT_TRUE(rec.wait_event(Kind::modify, root / "d")) << rec.dump();
  for (const char* p : {"d/a.gd", "d/sub/b.gd", "d/sub/new.gd", "d/sub"}) {
    EXPECT_TRUE(rec.wait_event(Kind::remove, root / p)) << p << "\n" << rec.dump();
  }
  // A file written into the moved copy must not be reported under any path.
  write_file(outside / "d/sub/after.gd", "x");
  rec.sync(root.path());
  EXPECT_FALSE(mentions(rec.events(), "after.gd")) << rec.dump();
  EXPECT_FALSE(mentions(rec.events(), outside.path().string())) << rec.dump();
}

// Renaming a folder inside the root removes each old path and creates the matching new one. Later
// writes are reported only under the new name.
TEST(FolderWatcher, FolderRenamedInsideTheTreeIsFollowedUnderItsNewName) {
  TempDir root;
  write_file(root / "d/a.gd", "a");
  write_file(root / "d/sub/b.gd", "b");
  Recorder rec;
  auto w = start(rec, root.path());
  ASSERT_TRUE(w);

  fs::rename(root / "d", root / "e");
  EXPECT_TRUE(rec.wait_event(Kind::modify, root / "d")) << rec.dump();
  EXPECT_TRUE(rec.wait_event(Kind::modify, root / "e")) << rec.dump();
  for (const char* p : {"a.gd", "sub/b.gd"}) {
    EXPECT_TRUE(rec.wait_event(Kind::remove, root / "d" / p)) << p << "\n" << rec.dump();
    EXPECT_TRUE(rec.wait_event(Kind::create, root / "e" / p)) << p << "\n" << rec.dump();
  }
  write_file(root / "e/sub/c.gd", "c");
  EXPECT_TRUE(rec.wait_event(Kind::create, root / "e/sub/c.gd")) << rec.dump();
  rec.sync(root.path());
  // The leading slash keeps the match to a path component named d.
  EXPECT_FALSE(mentions(rec.events(), "/d/sub/c.gd")) << rec.dump();
}

// Links made both before and after watch() are never followed; only the late link's own create is
// expected. Files and folders made in the link target must produce nothing.
TEST(FolderWatcher, SymbolicLinksAreReportedButNeverFollowed) {
  TempDir root;
  TempDir outside;
  fs::create_directory_symlink(outside.path(), root / "early-link");
  Recorder rec;
  auto w = start(rec, root.path());
  ASSERT_TRUE(w);
  fs::create_directory_symlink(outside.path(), root / "late-link");
  EXPECT_TRUE(rec.wait_event(Kind::create, root / "late-link")) << rec.dump();

  write_file(outside / "f.gd", "outside");
  fs::create_directory(outside / "sub");
  rec.sync(root.path());
  EXPECT_FALSE(mentions(rec.events(), "f.gd")) << rec.dump();
  EXPECT_FALSE(mentions(rec.events(), "sub")) << rec.dump();
}

// The root is given through a folder symlink, and events are expected under the link path as
// given.
TEST(FolderWatcher, RootReachedThroughALinkIsWatched) {
  TempDir base;
  fs::create_directory(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  Recorder rec;
  auto w = start(rec, base / "link");
  ASSERT_TRUE(w);
  write_file(base / "real/f.gd", "x");
  EXPECT_TRUE(rec.wait_event(Kind::create, base / "link/f.gd")) << rec.dump();
}

// Checks the exact error texts for a missing path, a missing path under a missing parent and a
// regular file. It also checks that a second watch() on a watcher already watching a folder is
// refused.
TEST(FolderWatcher, WatchRefusesWhatIsNotAFolder) {
  TempDir dir;
  write_file(dir / "file.gd", "x");
  struct Case {
    fs::path root;
    std::string text;
  };
  const Case cases[] = {
      {dir / "missing", "path is neither a file nor a folder about \"" + (dir / "missing").string() + "\""},
      {dir / "missing/deeper", "path is neither a file nor a folder about \"" +
                                   (dir / "missing/deeper").string() + "\""},
      {dir / "file.gd", "path is not a folder about \"" + (dir / "file.gd").string() + "\""},
  };
  for (const Case& c : cases) {
    Recorder rec;
    auto w = RecursiveWatcher::create(rec.handler());
    ASSERT_TRUE(w.ok()) << w.error();
    Status st = (*w)->watch(c.root);
    ASSERT_FALSE(st.ok()) << c.root;
    EXPECT_EQ(st.error(), c.text);
  }

  Recorder rec;
  auto w = start(rec, dir.path());
  ASSERT_TRUE(w);
  Status again = w->watch(dir.path());
  ASSERT_FALSE(again.ok());
  // rfind at 0 yields 0 only when the text starts with the prefix.
  EXPECT_EQ(again.error().rfind("already watching a folder", 0), 0u) << again.error();
}

// Removing or renaming the watched root is expected to deliver a WatchError naming the root with a
// kind-specific description; only the first error is compared.
TEST(FolderWatcher, RootRemovedOrMovedIsReportedAsAnError) {
  struct Case {
    const char* what;
    const char* command;
    const char* description;
  };
  const Case cases[] = {
      {"removed", "rm -rf r", "watched folder was removed"},
      {"moved", "mv r elsewhere", "watched folder was moved or renamed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir base;
    write_file(base / "r/a.gd", "a");
    Recorder rec;
    auto w = start(rec, base / "r");
    ASSERT_TRUE(w);
    sh(base.path(), c.command);
    ASSERT_TRUE(rec.wait_error()) << rec.dump();
    EXPECT_EQ(rec.errors().front(),
              std::string(c.description) + " about \"" + (base / "r").string() + "\"");
  }
}

// An add-watch that succeeds `budget` times, then reports the limit, as the kernel does when
// fs.inotify.max_user_watches is used up.
AddWatchFn limited_add_watch(std::shared_ptr<std::atomic<int>> budget) {
  // The real system add-watch, captured by value so the lambda owns it.
  auto real = detail::system_add_watch();
  return [real, budget](int fd, const std::string& path, std::uint32_t mask) {
    // fetch_sub returns the value before decrementing. With a budget of 2, calls see 2 and 1 and
    // go through, the third sees 0 and gets -ENOSPC, and the counter keeps falling after that.
    if (budget->fetch_sub(1) <= 0) return -ENOSPC;
    return real(fd, path, mask);
  };
}

// Root, a and a/b need three watches. Each budget of 0, 1 or 2 runs out during the initial walk,
// and watch() must then fail with the limit text.
TEST(FolderWatcher, WatchLimitFailsTheWatchAtStart) {
  TempDir root;
  fs::create_directories(root / "a/b");
  for (int budget : {0, 1, 2}) {
    SCOPED_TRACE(budget);
    Recorder rec;
    auto w = RecursiveWatcher::create(rec.handler(),
                                      limited_add_watch(std::make_shared<std::atomic<int>>(budget)));
    ASSERT_TRUE(w.ok()) << w.error();
    Status st = (*w)->watch(root.path());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "OS file watch limit reached.");
  }
}

// A budget of 1 covers only the root. n is still reported as created, but its watch fails, and
// after sync exactly one limit error text has been delivered.
TEST(FolderWatcher, WatchLimitReachedLaterIsReportedOnceAndWatchingGoesOn) {
  TempDir root;
  Recorder rec;
  auto budget = std::make_shared<std::atomic<int>>(1);  // the root only
  auto w = start(rec, root.path(), limited_add_watch(budget));
  ASSERT_TRUE(w);

  fs::create_directories(root / "n/a/b");
  EXPECT_TRUE(rec.wait_event(Kind::create, root / "n")) << rec.dump();
  ASSERT_TRUE(rec.wait_error()) << rec.dump();
  rec.sync(root.path());
  EXPECT_EQ(rec.errors(), std::vector<std::string>{"OS file watch limit reached."}) << rec.dump();
}

// The first block checks that a watcher never asked to watch can be destroyed. Next, a 1 ms
// handler and a busy writer build a backlog. Destroying the watcher must then return within
// kDeadline, and no handler call may begin after it returns.
TEST(FolderWatcher, DroppingTheWatcherStopsItPromptlyAndSilencesTheHandler) {
  {
    // Never asked to watch anything.
    Recorder rec;
    auto w = RecursiveWatcher::create(rec.handler());
    ASSERT_TRUE(w.ok()) << w.error();
  }
  TempDir root;
  std::atomic<bool> dropped{false};
  std::atomic<int> late_calls{0};
  std::atomic<int> calls{0};
  auto w = RecursiveWatcher::create([&](WatchItem) {
    // dropped is stored only after the destructor returns, so a call counting here began after the
    // watcher was gone.
    if (dropped.load()) ++late_calls;
    ++calls;
    std::this_thread::sleep_for(1ms);  // keep a backlog in the queue
  });
  ASSERT_TRUE(w.ok()) << w.error();
  ASSERT_TRUE((*w)->watch(root.path()).ok());

  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; writing.load(); ++i) write_file(root / ("f" + std::to_string(i % 50)), "x");
  });
  // Waits for at least 20 handler calls so the watcher is busy when it is dropped.
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (calls.load() < 20 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_GE(calls.load(), 20);

  auto t0 = std::chrono::steady_clock::now();
  // Assigning an error result replaces the held watcher, running its destructor on this thread.
  w = err("dropped");  // destroys the watcher
  dropped.store(true);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kDeadline);
  // Gives any stray delivery 50 ms to show up while the writer keeps changing files.
  std::this_thread::sleep_for(50ms);
  writing.store(false);
  writer.join();
  EXPECT_EQ(late_calls.load(), 0);
}

// --- the bookkeeping, fed raw inotify records ---

std::string record(int wd, std::uint32_t mask, const std::string& name = "") {
  // The name plus its terminating NUL is zero-padded to a multiple of 16. For example, "a.gd"
  // takes 5 bytes, is padded to 16, and gives len 16. An empty name gives len 0 and no bytes after
  // the header. The cookie is always 7.
  std::string padded = name;
  if (!padded.empty()) {
    padded.push_back('\0');
    while (padded.size() % 16) padded.push_back('\0');
  }
  inotify_event head{};
  head.wd = wd;
  head.mask = mask;
  head.cookie = 7;
  head.len = static_cast<std::uint32_t>(padded.size());
  return std::string(reinterpret_cast<const char*>(&head), sizeof head) + padded;
}

// Three whole records are followed by one missing its last four bytes, and only the three whole
// ones must come back. Five bytes are less than a header, so they yield nothing.
TEST(InotifyTree, ParseSplitsRecordsAndTrimsNamePadding) {
  std::string bytes = record(3, IN_CREATE, "a.gd") + record(4, IN_DELETE_SELF) +
                      record(5, IN_MOVED_TO | IN_ISDIR, "a-sixteen-chars!");
  std::string cut = record(6, IN_CREATE, "cut-off.gd");
  bytes += cut.substr(0, cut.size() - 4);
  // Read from an odd offset: the parser may not assume alignment.
  std::string shifted = "?" + bytes;
  auto events = detail::parse_events(shifted.data() + 1, bytes.size());
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].wd, 3);
  EXPECT_EQ(events[0].mask, IN_CREATE);
  EXPECT_EQ(events[0].name, "a.gd");
  EXPECT_EQ(events[0].cookie, 7u);
  EXPECT_EQ(events[1].wd, 4);
  EXPECT_EQ(events[1].name, "");
  EXPECT_EQ(events[2].mask, IN_MOVED_TO | IN_ISDIR);
  // The 16-character name plus its NUL takes 32 bytes, so the parser must cut at the first NUL
  // rather than at the record length.
  EXPECT_EQ(events[2].name, "a-sixteen-chars!");
  EXPECT_TRUE(detail::parse_events(bytes.data(), 5).empty());
}

// A tree on a real inotify descriptor whose records the test feeds by hand.
struct FedTree {
  // The descriptor is non-blocking. The wrapper stores each successful wd by path string so tests
  // can forge records for a known watch. Items land in items synchronously, and an add_root
  // failure is recorded without stopping construction.
  explicit FedTree(const fs::path& root) {
    fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    auto real = detail::system_add_watch();
    tree = std::make_unique<detail::InotifyTree>(
        fd,
        [this, real](int f, const std::string& path, std::uint32_t mask) {
          int wd = real(f, path, mask);
          if (wd >= 0) wds[path] = wd;
          return wd;
        },
        [this](WatchItem item) { items.push_back(std::move(item)); }, nullptr);
    Status st = tree->add_root(root);
    EXPECT_TRUE(st.ok()) << st.error();
  }
  // The tree is reset before close, because it is built on this descriptor number.
  ~FedTree() {
    tree.reset();
    ::close(fd);
  }
  std::vector<std::pair<Kind, fs::path>> events() const {
    std::vector<std::pair<Kind, fs::path>> out;
    for (const auto& it : items) {
      if (auto* e = std::get_if<FolderEvent>(&it)) {
        for (const auto& p : e->paths) out.emplace_back(e->kind, p);
      }
    }
    return out;
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& it : items) {
      if (auto* e = std::get_if<WatchError>(&it)) out.push_back(e->text());
    }
    return out;
  }
  // Bytes go straight to the tree as if read from fd; whatever the kernel queued on fd is never
  // read, so only fed records count.
  void feed(const std::string& bytes) { tree->handle_bytes(bytes.data(), bytes.size()); }

  int fd = -1;
  std::map<std::string, int> wds;
  std::vector<WatchItem> items;
  std::unique_ptr<detail::InotifyTree> tree;
};

// Each mask is fed on a fresh tree for f.gd in the root. Create maps to create; modify,
// close-write and both move halves map to modify; delete maps to remove; open, access and
// close-nowrite produce nothing.
TEST(InotifyTree, RecordKindsMapToFolderEventKinds) {
  struct Case {
    std::uint32_t mask;
    std::optional<Kind> kind;
  };
  const Case cases[] = {
      {IN_CREATE, Kind::create},     {IN_MODIFY, Kind::modify},  {IN_CLOSE_WRITE, Kind::modify},
      {IN_MOVED_FROM, Kind::modify}, {IN_MOVED_TO, Kind::modify}, {IN_DELETE, Kind::remove},
      {IN_OPEN, std::nullopt},       {IN_ACCESS, std::nullopt},   {IN_CLOSE_NOWRITE, std::nullopt},
  };
  TempDir root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    FedTree t(root.path());
    // at throws if the root's watch was never recorded.
    t.feed(record(t.wds.at(root.path().string()), c.mask, "f.gd"));
    if (c.kind) {
      ASSERT_EQ(t.events().size(), 1u);
      EXPECT_EQ(t.events()[0].first, *c.kind);
      EXPECT_EQ(t.events()[0].second, root / "f.gd");
    } else {
      EXPECT_TRUE(t.events().empty());
    }
    EXPECT_TRUE(t.errors().empty());
  }
  // Records for a watch the tree does not hold are stale and dropped.
  FedTree t(root.path());
  // 9999 was never registered, so the record yields no item at all, not even an error.
  t.feed(record(9999, IN_CREATE, "f.gd"));
  EXPECT_TRUE(t.items.empty());
}

// Real changes are made and their records are never fed. Then a single IN_Q_OVERFLOW with wd -1 is
// expected to report kQueueOverflowText and rescan: vanished paths get removes, new paths get
// creates, untouched ones get nothing, and the watches are adjusted.
TEST(InotifyTree, OverflowIsReportedAndTheTreeRescanned) {
  TempDir root;
  write_file(root / "gone.gd", "a");
  write_file(root / "stays.gd", "b");
  write_file(root / "old/inner.gd", "c");
  write_file(root / "z/d/moved.gd", "m");
  fs::create_directory(root / "a");
  FedTree t(root.path());
  // Changes whose records the overflow lost.
  fs::remove(root / "gone.gd");
  fs::remove_all(root / "old");
  write_file(root / "new/deep/f.gd", "d");
  write_file(root / "g.gd", "e");
  // Found at its new place before its old place is looked at: the watch is the same one.
  fs::rename(root / "z/d", root / "a/d");

  t.feed(record(-1, IN_Q_OVERFLOW));
  ASSERT_FALSE(t.errors().empty());
  EXPECT_EQ(t.errors().front(), kQueueOverflowText);
  auto has = [&](Kind k, const fs::path& p) {
    auto ev = t.events();
    return std::find(ev.begin(), ev.end(), std::make_pair(k, p)) != ev.end();
  };
  EXPECT_TRUE(has(Kind::remove, root / "gone.gd"));
  EXPECT_TRUE(has(Kind::remove, root / "old/inner.gd"));
  EXPECT_TRUE(has(Kind::remove, root / "old"));
  EXPECT_TRUE(has(Kind::create, root / "new"));
  EXPECT_TRUE(has(Kind::create, root / "new/deep"));
  EXPECT_TRUE(has(Kind::create, root / "new/deep/f.gd"));
  EXPECT_TRUE(has(Kind::create, root / "g.gd"));
  EXPECT_FALSE(has(Kind::remove, root / "stays.gd"));
  EXPECT_FALSE(has(Kind::create, root / "stays.gd"));
  EXPECT_TRUE(has(Kind::remove, root / "z/d/moved.gd"));
  EXPECT_TRUE(has(Kind::create, root / "a/d/moved.gd"));
  EXPECT_TRUE(t.tree->watches(root / "new/deep"));
  EXPECT_TRUE(t.tree->watches(root / "a/d"));
  EXPECT_FALSE(t.tree->watches(root / "old"));
  EXPECT_FALSE(t.tree->watches(root / "z/d"));
  // Worked count: root, a, a/d, z, new and new/deep make 6; old is gone and z/d no longer exists
  // at that path.
  EXPECT_EQ(t.tree->watch_count(), 6u);  // root, a, a/d, z, new, new/deep
}

}  // namespace
}  // namespace velmor::platform
