/*
 * Checks how the workspace root is resolved and vetted, the PickedFolders lock wrapper, the local
 * file walk for each engine kind, and the ordering of LocalFileEntry. is_allowed_workspace_root
 * compares a candidate with the default, stored and picked roots through paths_equal, which
 * ignores repeated slashes and "." names but keeps "..", a leading "./" and case. WalkTest builds
 * one fixture tree with awkward names, links, a pipe and a large file, and each engine kind must
 * list its own subset in sorted order.
 */
#include "mirror/workspace.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirror/picked_folders.hpp"
#include "support/temp_dir.hpp"

namespace velmor::mirror {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(WorkspaceRoot, DocumentsThenProfileThenError) {
  auto r = documents_workspace_root_from(fs::path("/home/u/Docs"), fs::path("/home/u"));
  ASSERT_TRUE(r.ok());
  // " Velmor Games" is appended to whichever base is chosen; the profile fallback puts "Documents"
  // in between.
  EXPECT_EQ(*r, fs::path("/home/u/Docs/Velmor Games"));

  r = documents_workspace_root_from(std::nullopt, fs::path("/home/u"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, fs::path("/home/u/Documents/Velmor Games"));

  r = documents_workspace_root_from(std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Cannot resolve Documents directory");
}

TEST(WorkspaceRoot, DefaultFollowsTheUsersDocumentsAndCreatesNothing) {
  TempDir home;
  // Points HOME and XDG_CONFIG_HOME at the temporary home so the lookup cannot see the real user's
  // folders.
  ScopedEnv h("HOME", home.path().c_str());
  ScopedEnv c("XDG_CONFIG_HOME", (home.path() / ".config").c_str());
  auto r = documents_workspace_root();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, home.path() / "Documents" / "Velmor Games");
  // Resolving the root must not create it on disk.
  EXPECT_FALSE(fs::exists(*r));

  // The user-dirs entry overrides the default, and $HOME inside it expands to the temporary home.
  write_file(home / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  r = documents_workspace_root();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, home.path() / "Dokumente" / "Velmor Games");
}

TEST(WorkspaceRoot, AllowedRootsUnderPathEquality) {
  const fs::path def = "/home/u/Documents/Velmor Games";
  const fs::path stored = "/srv/games";
  FolderSet picked;
  picked.insert("/mnt/picked");
  struct Case {
    const char* candidate;
    bool allowed;
  };
  // Trailing and doubled slashes and inner "." names still match the default. ".." is not
  // resolved, case matters, a relative form does not equal an absolute root, and a child such as
  // "/srv/games/sub" is not itself allowed.
  const Case cases[] = {
      {"/home/u/Documents/Velmor Games", true},
      {"/home/u/Documents/Velmor Games/", true},
      {"/home/u//Documents///Velmor Games", true},
      {"/home/u/./Documents/Velmor Games/.", true},
      {"/home/u/Documents/velmor games", false},
      {"/home/u/Documents/Velmor Games/../Velmor Games", false},
      {"/home/u/Documents/x/../Velmor Games", false},
      {"home/u/Documents/Velmor Games", false},
      {"./home/u/Documents/Velmor Games", false},
      {"", false},
      // A backslash is part of a name here, not a separator.
      {"/home/u/Documents\\Velmor Games", false},
      {"/srv/games", true},
      {"/srv/games/sub", false},
      {"/mnt/picked/", true},
      {"/mnt", false},
      {"/", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_allowed_workspace_root(c.candidate, def, stored, picked), c.allowed) << c.candidate;

  // Without a default or stored root only the picked folders remain.
  EXPECT_FALSE(is_allowed_workspace_root(def, std::nullopt, std::nullopt, picked));
  EXPECT_TRUE(is_allowed_workspace_root("/mnt//picked", std::nullopt, std::nullopt, picked));
}

TEST(WorkspaceRoot, PathEqualityKeepsLeadingDotAndCase) {
  EXPECT_TRUE(paths_equal("a/b", "a//b/"));
  EXPECT_TRUE(paths_equal("./a", "./a/."));
  EXPECT_FALSE(paths_equal("./a", "a"));
  EXPECT_FALSE(paths_equal("/a", "a"));
  EXPECT_FALSE(paths_equal("/a/../b", "/b"));
  EXPECT_FALSE(paths_equal("/A", "/a"));
}

// insert normalises paths, so "/mnt/a/" and "/mnt//a" count as one member. read runs a callback
// under the lock and returns its result. A throw inside read reaches the caller and poisons the
// lock, after which insert and read report an error instead of touching the set.
TEST(PickedFolders, EqualPathsAreOneMemberAndAThrowPoisonsTheLock) {
  PickedFolders picked;
  ASSERT_TRUE(picked.insert("/mnt/a/").ok());
  ASSERT_TRUE(picked.insert("/mnt//a").ok());
  ASSERT_TRUE(picked.insert("/mnt/b").ok());
  auto size = picked.read([](const FolderSet& s) { return s.size(); });
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 2u);
  auto allowed = picked.read([](const FolderSet& s) {
    return is_allowed_workspace_root("/mnt/a", std::nullopt, std::nullopt, s);
  });
  ASSERT_TRUE(allowed.ok());
  EXPECT_TRUE(*allowed);

  EXPECT_THROW((void)picked.read([](const FolderSet&) -> bool { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // After poisoning, insert reports the failure as a Status rather than throwing.
  Status st = picked.insert("/mnt/c");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "poisoned lock: another task failed inside");
  auto again = picked.read([](const FolderSet& s) { return s.size(); });
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
}

// One fixture tree walked for each kind of game.
class WalkTest : public ::testing::Test {
 protected:
  // Each fixture file holds its own relative path as content, so every size is known and small
  // except big.glb.
  void SetUp() override {
    const fs::path m = mirror();
    for (const char* f : {
             "project.godot", "B.gd", "a.gd", "a/b.gd", "icon.png", "icon.png.import", "icon.png.IMPORT",
             "scene.tscn", "vite.config.ts", "README", "License", ".gitignore", "sub/.gitignore",
             ".eslintrc.json", ".env", ".env.local", "notes.", "Makefile", "export_presets.cfg",
             "dist/x.gd", "sub/dist/x.gd", "Dist/x.gd", ".cache/x.gd", ".godot/x.gd", ".velmor/m.json",
             "addons/tool.js", "sub/addons/y.gd", "node_modules/m.js", "sub/__pycache__/c.py",
             "web/main.js", "web/app.tsx",
             // Names no Windows folder can hold.
             "what?.gd", "con.gd", "aux/x.gd", "trailing /x.gd", "sub/tab\there.gd",
             // kept copies and temporary files never sync
             "a.gd.local-20250314-091502", "a.gd.sync.tmp",
         })
      write_file(m / f, f);
    // A file name that is not valid UTF-8; none of the expected listings include it.
    write_file(m / std::string("\xFF\xFE.gd"), "not text");
    // 70000 bytes: a large file is still listed, as big.glb appears for every kind.
    write_file(m / "big.glb", std::string(70000, 'g'));

    write_file(dir_ / "outside/x.gd", "outside");
    write_file(dir_ / "outside/y.js", "outside");
    // A link to a folder outside the mirror, a link to a file outside it and a dangling link; none
    // of them appear in any listing.
    fs::create_symlink(dir_ / "outside", m / "linked");
    fs::create_symlink(dir_ / "outside/x.gd", m / "link.gd");
    fs::create_symlink(dir_ / "nowhere", m / "dangling.gd");
    // A named pipe with an allowed extension, also absent from every listing; mkfifo returns 0 on
    // success.
    ASSERT_EQ(::mkfifo((m / "pipe.gd").c_str(), 0600), 0);
  }

  // The mirror sits under a "Velmor Games" folder inside the temp dir, the same shape as the
  // default workspace root.
  fs::path mirror() const { return dir_ / "Velmor Games/game"; }

  std::vector<std::string> walk(std::optional<EngineKind> kind) const {
    std::vector<std::string> out;
    for (const LocalFileEntry& e : walk_local_files(mirror(), kind)) {
      // Each entry's absolute path must be the mirror joined with its relative path, and its size
      // must equal the file's size on disk.
      EXPECT_EQ(fs::path(e.abs_path), mirror() / e.rel_path);
      EXPECT_EQ(e.size, fs::file_size(e.abs_path)) << e.rel_path;
      out.push_back(e.rel_path);
    }
    return out;
  }

  TempDir dir_;
};

TEST_F(WalkTest, GodotGame) {
  // Godot drops the engine-owned "addons" and ".velmor", protected folders such as "dist",
  // ".cache", "node_modules" and ".godot" at any depth, names Windows cannot hold, kept and
  // temporary copies, and unlisted names such as ".env" and "Makefile". "Dist" and "sub/addons"
  // pass because matching is case-sensitive and anchored at the top. The order is byte order, so
  // "B.gd" and "Dist" sort before "a.gd".
  const std::vector<std::string> expected = {
      ".gitignore", "B.gd", "Dist/x.gd", "License", "README", "a.gd", "a/b.gd", "big.glb", "icon.png",
      "icon.png.IMPORT", "project.godot", "scene.tscn", "sub/.gitignore", "sub/addons/y.gd", "vite.config.ts",
      "web/main.js",
  };
  EXPECT_EQ(walk(EngineKind::Godot), expected);
}

// For Web "addons" is ordinary, so addons/tool.js appears, while the Godot-only files and
// vite.config.ts, which is read-only for Web, drop out.
TEST_F(WalkTest, WebGame) {
  const std::vector<std::string> expected = {
      ".gitignore", "License", "README", "addons/tool.js", "big.glb", "icon.png", "sub/.gitignore",
      "web/app.tsx", "web/main.js",
  };
  EXPECT_EQ(walk(EngineKind::Web), expected);
}

// Without a kind the union applies: a file allowed by either document is listed unless any
// document makes it read-only or protected, so both vite.config.ts and addons/tool.js are left
// out.
TEST_F(WalkTest, GameWithoutSessionUsesTheUnion) {
  const std::vector<std::string> expected = {
      ".gitignore", "B.gd", "Dist/x.gd", "License", "README", "a.gd", "a/b.gd", "big.glb", "icon.png",
      "icon.png.IMPORT", "project.godot", "scene.tscn", "sub/.gitignore", "sub/addons/y.gd", "web/app.tsx",
      "web/main.js",
  };
  EXPECT_EQ(walk(std::nullopt), expected);
}

// A missing folder and a path to a regular file both give an empty list rather than an error.
TEST_F(WalkTest, MissingOrUnlistableFolderGivesNothing) {
  EXPECT_TRUE(walk_local_files(dir_ / "missing", EngineKind::Godot).empty());
  EXPECT_TRUE(walk_local_files(mirror() / "a.gd", EngineKind::Godot).empty());
}

// The root itself may be a link: entries keep the linked path as the prefix of their absolute
// path, and front() is ".gitignore" because the list is sorted.
TEST_F(WalkTest, MirrorFolderReachedThroughALinkIsWalked) {
  fs::create_symlink(mirror(), dir_ / "via-link");
  auto entries = walk_local_files(dir_ / "via-link", EngineKind::Godot);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(fs::path(entries.front().abs_path), dir_ / "via-link" / ".gitignore");
}

// Entries compare rel_path bytes first, then abs_path, then size. "a.b" precedes "a/b" since '.'
// is 0x2E and '/' is 0x2F, and the entry whose first byte is 0xC3 sorts last because that byte is
// above every ASCII byte.
TEST(LocalFileEntryOrder, BytesThenPathThenSize) {
  std::vector<LocalFileEntry> v = {
      {"a/b", "/m/a/b", 1}, {"a.b", "/m/a.b", 1}, {"a", "/z", 1}, {"a", "/m", 2}, {"a", "/m", 1}, {"\xC3\xA9", "/m", 1},
  };
  std::sort(v.begin(), v.end());
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& e : v) got.emplace_back(e.rel_path + "@" + e.abs_path, e.size);
  const std::vector<std::pair<std::string, std::uint64_t>> want = {
      {"a@/m", 1}, {"a@/m", 2}, {"a@/z", 1}, {"a.b@/m/a.b", 1}, {"a/b@/m/a/b", 1}, {"\xC3\xA9@/m", 1},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace velmor::mirror
