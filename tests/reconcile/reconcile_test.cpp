/*
 * Tests reconcile_one_file, which decides whether one mirrored file's local content must be kept
 * as a copy. It returns the copy's path or nullopt. It compares the file's lowercase SHA-256 hex
 * with the last-synced hash and the cloud hash, skips import files and paths read-only for the
 * engine kind, and keeps through keep_local_copy_at, whose naming and errors pass through. The
 * fixture runs each call to completion on a two-worker rt::Runtime with block_on.
 */
#include "reconcile/reconcile.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "mirror/hashing.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace velmor::reconcile {
namespace {

namespace fs = std::filesystem;
using mirror::EngineKind;
using mirror::sha256_hex;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Opt = std::optional<std::string>;

class ReconcileTest : public ::testing::Test {
 protected:
  Result<Opt> reconcile(std::optional<EngineKind> kind, const std::string& path, Opt last, Opt cloud) {
    // The file is looked up at the fixture folder joined with path.
    return runtime_.block_on(reconcile_one_file(kind, path, dir_ / path, std::move(last), std::move(cloud)));
  }
  // Counts regular files at any depth under the fixture folder.
  std::size_t entries() const {
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(dir_.path()); it != fs::recursive_directory_iterator(); ++it)
      n += it->is_regular_file();
    return n;
  }

  rt::Runtime runtime_{rt::Runtime::Options{.workers = 2, .blocking_threads = 2}};
  TempDir dir_;
};

TEST_F(ReconcileTest, NoRegularFileMeansNothingToKeep) {
  fs::create_directories(dir_ / "folder.gd");
  for (const char* path : {"missing.gd", "folder.gd"}) {
    Result<Opt> r = reconcile(EngineKind::Godot, path, std::nullopt, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, std::nullopt) << path;
  }
  // Neither a missing path nor a folder produces a copy.
  EXPECT_EQ(entries(), 0u);
}

TEST_F(ReconcileTest, KeepsOnlyEditsTheCloudHasNotSeen) {
  const std::string local = "local", H = sha256_hex(local), other = sha256_hex("other"), third = sha256_hex("3");
  struct Case {
    const char* name;
    std::optional<EngineKind> kind;
    std::string path;
    Opt last, cloud;
    bool kept;
  };
  // A file is kept unless its hash equals the cloud hash or the last-synced hash. "addons/" is
  // read-only for one engine kind and for no kind, but not for web. The ".import" suffix match is
  // case-sensitive, and so is the hash comparison, so an uppercase H counts as different.
  const Case cases[] = {
      {"cloud has it", EngineKind::Godot, "a.gd", other, H, false},
      {"unchanged since sync", EngineKind::Godot, "a.gd", H, other, false},
      {"unchanged, deletion", EngineKind::Godot, "a.gd", H, std::nullopt, false},
      {"never synced, differs", EngineKind::Godot, "a.gd", std::nullopt, other, true},
      {"no hashes at all", std::nullopt, "a.gd", std::nullopt, std::nullopt, true},
      {"edited since sync", EngineKind::Web, "src/a.js", third, other, true},
      {"read-only for godot", EngineKind::Godot, "addons/x.gd", std::nullopt, other, false},
      {"read-only for no session", std::nullopt, "addons/x.gd", std::nullopt, other, false},
      {"addons is plain for web", EngineKind::Web, "addons/x.js", std::nullopt, other, true},
      {"import file", EngineKind::Godot, "icon.png.import", std::nullopt, std::nullopt, false},
      {"IMPORT is not import", EngineKind::Godot, "icon.png.IMPORT", std::nullopt, std::nullopt, true},
      {"hash case matters", EngineKind::Godot, "a.gd", std::nullopt, [&] {
         std::string up = H;
         for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return up;
       }(), true},
  };
  // Matches an 8-digit and a 6-digit stamp with an optional counter at the end of the name.
  const std::regex copy_name(R"(\.local-\d{8}-\d{6}(-\d+)?$)");
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / c.path, local);
    Result<Opt> r = runtime_.block_on(reconcile_one_file(c.kind, c.path, dir / c.path, c.last, c.cloud));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    ASSERT_EQ(r->has_value(), c.kept) << c.name;
    EXPECT_EQ(read_file(dir / c.path), local) << c.name;
    if (c.kept) {
      EXPECT_TRUE(std::regex_search(**r, copy_name)) << c.name << ": " << **r;
      // rfind at position 0 returning 0 means the copy's path starts with the file's path plus
      // ".local-".
      EXPECT_EQ((*r)->rfind(c.path + ".local-", 0), 0u) << c.name << ": " << **r;
      EXPECT_EQ(read_file(dir / **r), local) << c.name;
    }
  }
}

TEST_F(ReconcileTest, FileThatCannotBeHashedIsKeptEvenWhenReadOnly) {
  // Root reads files whatever their mode, so the hash would not fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  write_file(dir_ / "addons/x.gd", "local");
  fs::permissions(dir_ / "addons/x.gd", fs::perms::none);
  // The copy cannot read it either, so the error text comes back.
  Result<Opt> r = reconcile(std::nullopt, "addons/x.gd", std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "keep local copy of addons/x.gd: Permission denied (os error 13)");
}

TEST_F(ReconcileTest, FollowsALinkToARegularFile) {
  write_file(dir_ / "target.gd", "local");
  fs::create_symlink(dir_ / "target.gd", dir_ / "link.gd");
  Result<Opt> r = reconcile(EngineKind::Godot, "link.gd", std::nullopt, sha256_hex("cloud"));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(read_file(dir_ / **r), "local");
  // The copy is a regular file holding the target's content, not a copy of the link.
  EXPECT_FALSE(fs::is_symlink(dir_ / **r));
}

}  // namespace
}  // namespace velmor::reconcile
