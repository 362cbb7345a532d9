/*
 * Runs real save sequences from editors, sed and git against the watched mirror and checks that
 * the watcher reports only each file's final state. Files are written before start_ok, so they
 * already exist when watching begins. Each test waits for every expected change or delete, calls
 * quiet, and only then counts the events seen per path, so extra or out-of-order events would show
 * up.
 */
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "fixture.hpp"

namespace velmor::watcher::test {
namespace {

using SavePatterns = WatcherFixture;

// Each editor's way of saving ends with exactly one change carrying the final content,
// and never with a delete of the saved file.
TEST_F(SavePatterns, EachEndsWithTheFinalContent) {
  struct Case {
    const char* name;
    const char* path;
    std::function<void(SavePatterns&, const fs::path&, const std::string&)> save;
  };
  const std::vector<Case> cases = {
      {"temp file and rename", "ide.gd",
       [](SavePatterns&, const fs::path& p, const std::string& next) {
         fs::path t = p;
         // Every helper name in these cases contains "~", so the last loop of the test can check
         // that no event ever names one.
         t += ".tmp~";
         testing::write_file(t, next);
         fs::rename(t, p);
       }},
      {"backup by rename, write new, drop backup", "vim.gd",
       [](SavePatterns&, const fs::path& p, const std::string& next) {
         fs::path b = p;
         b += "~";
         // For a moment vim.gd does not exist at all; the test requires that this gap never
         // surfaces as a delete.
         fs::rename(p, b);
         testing::write_file(p, next);
         fs::remove(b);
       }},
      {"sed -i", "sed.gd",
       [](SavePatterns& t, const fs::path& p, const std::string&) {
         // Only "old" is replaced, so sed leaves "line new\n", the same final content as every
         // other case.
         t.sh("sed -i 's/old/new/' " + p.filename().string());
       }},
      {"truncate, pause, rewrite", "trunc.gd",
       [](SavePatterns&, const fs::path& p, const std::string& next) {
         // Truncating can be seen on its own as an empty file before the rewrite, which is why
         // this case is exempt from the one-event count below.
         int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC);
         ASSERT_GE(fd, 0);
         std::this_thread::sleep_for(90ms);  // past the settle wait, inside the window
         ASSERT_EQ(::write(fd, next.data(), next.size()), static_cast<ssize_t>(next.size()));
         ::close(fd);
       }},
  };
  for (auto& c : cases) write(c.path, "line old\n");
  start_ok();
  // All four saves run back to back before any wait, so their events reach the watcher
  // interleaved.
  for (auto& c : cases) c.save(*this, mirror / c.path, "line new\n");
  for (auto& c : cases) EXPECT_TRUE(wait_change(c.path, sha("line new\n"))) << c.name;
  quiet();
  for (auto& c : cases) {
    auto evs = seen_for(c.path);
    ASSERT_FALSE(evs.empty()) << c.name;
    // Only the last event must carry the final hash; the truncate case may report an earlier state
    // first.
    EXPECT_EQ(evs.back().body["content_hash"], sha("line new\n")) << c.name;
    for (auto& e : evs) {
      EXPECT_EQ(e.name, kLocalChangeEvent) << c.name;
    }
    if (std::string(c.name) != "truncate, pause, rewrite") {
      EXPECT_EQ(evs.size(), 1u) << c.name;
    }
  }
  // Nothing about the helpers' temporary names.
  for (auto& s : seen()) EXPECT_TRUE(s.body["path"].get<std::string>().find('~') == std::string::npos);
}

TEST_F(SavePatterns, GitCheckoutOfAnotherBranch) {
  // With autocrlf off, checked-out bytes equal what was written, so the expected hashes match.
  sh("git init -q -b main . && git config user.name t && git config user.email t@example.invalid"
     " && git config core.autocrlf false");
  write("a.gd", "A on main\n");
  write("b.gd", "B only on main\n");
  // This file is identical on both branches, so the checkout leaves it alone and no event may
  // mention it.
  write("sub/c.tscn", "same on both\n");
  write("sub/e.gd", "E on main\n");
  sh("git add -A && git commit -q -m main");
  sh("git checkout -q -b other");
  write("a.gd", "A on other\n");
  fs::remove(mirror / "b.gd");
  write("sub/d.gd", "D only on other\n");
  write("new/f.json", "{\"f\":1}\n");
  write("sub/e.gd", "E on other\n");
  // Going back to main before watching starts means the watcher sees the later switch as edits,
  // new files in new folders and one removal.
  sh("git add -A && git commit -q -m other && git checkout -q main");

  start_ok();
  sh("git checkout -q other");

  const std::map<std::string, std::string> changed = {
      {"a.gd", "A on other\n"},
      {"sub/d.gd", "D only on other\n"},
      {"new/f.json", "{\"f\":1}\n"},
      {"sub/e.gd", "E on other\n"},
  };
  const std::set<std::string> removed = {"b.gd"};
  for (auto& [p, content] : changed) EXPECT_TRUE(wait_change(p, sha(content))) << p;
  for (auto& p : removed) EXPECT_TRUE(wait_delete(p)) << p;
  quiet();
  for (auto& [p, content] : changed) {
    auto evs = seen_for(p);
    ASSERT_EQ(evs.size(), 1u) << p;
    EXPECT_EQ(evs[0].body["content_hash"], sha(content)) << p;
  }
  for (auto& p : removed) {
    auto evs = seen_for(p);
    ASSERT_EQ(evs.size(), 1u) << p;
    EXPECT_EQ(evs[0].name, kLocalDeleteEvent);
  }
  EXPECT_EQ(seen().size(), changed.size() + removed.size());  // nothing from .git, nothing for c.tscn
}

}  // namespace
}  // namespace velmor::watcher::test
