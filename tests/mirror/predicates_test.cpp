/*
 * Checks the path predicates for each engine kind and for no kind at all, the read-only prefix
 * matcher, and the decision whether a local copy must be kept. The main table folds four predicate
 * results into a four-letter string per kind through flags, so one row shows how a single path is
 * treated for Godot, for Web and for the union. For both definite kinds it also checks that the
 * *_for_engine variants agree with the forms taking an optional kind.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mirror/predicates.hpp"

namespace velmor::mirror {
namespace {

// Flags per kind, one letter each when the test holds, "." when it does not:
// R read-only, P protected, A allowed (definite kinds only, "-" for none), S syncable.
struct PathCase {
  // Expected flag string for each of the three kinds, in the R, P, A, S order described above.
  const char* path;
  const char* godot;
  const char* web;
  const char* none;
};

std::string flags(std::optional<EngineKind> kind, const char* path) {
  std::string f;
  f += is_readonly_path(kind, path) ? 'R' : '.';
  f += is_protected_path(kind, path) ? 'P' : '.';
  // is_allowed_file needs a definite kind, so with no kind the third slot holds a dash.
  f += kind ? (is_allowed_file(*kind, path) ? 'A' : '.') : '-';
  f += is_syncable_path(kind, path) ? 'S' : '.';
  return f;
}

TEST(PathPredicates, ExamplePathsForEachKind) {
  // Matching is case-sensitive and anchored at the top, so "Addons", "./addons", "/addons" and
  // "src/addons" are not read-only. In every row a read-only or protected path is not syncable,
  // even when its file type is allowed.
  const PathCase cases[] = {
      // engine-owned folder at the top only
      {"addons", "R...", "....", "R.-."},
      {"addons/x/y.gd", "R.A.", "....", "R.-."},
      {"addons/sub/deep/scene.tscn", "R.A.", "....", "R.-."},
      {"addons\\x.gd", "R.A.", "....", "R.-."},
      {"Addons/x.gd", "..AS", "....", "..-S"},
      {"./addons/x.gd", "..AS", "....", "..-S"},
      {"/addons/x.gd", "..AS", "....", "..-S"},
      {"src/addons/x.gd", "..AS", "....", "..-S"},
      // service-owned files
      {".velmor/cache.json", "R.A.", "RPA.", "RP-."},
      {".velmor_meta.json", "R.A.", "R.A.", "R.-."},
      {"vite.config.ts", "..AS", "RPA.", "RP-."},
      {"tsconfig.json", "..AS", "RPA.", "RP-."},
      // protected at any depth; the ".godot" rule for every kind
      {"src/.git/config", ".P..", ".P..", ".P-."},
      {"a/.godot/imported/x.ctex", ".P..", ".P..", ".P-."},
      {".godotx/a", ".P..", ".P..", ".P-."},
      {"node_modules", ".P..", ".P..", ".P-."},
      {"export_presets.cfg/x.gd", ".PA.", "....", ".P-."},
      {".Godot/a", "....", "....", "..-."},
      {"my.godot", "..AS", "....", "..-S"},
      {"project.godot", "..AS", "....", "..-S"},
      {"C:.git/x", ".P..", ".P..", ".P-."},
      // allow-lists
      {"README", "..AS", "..AS", "..-S"},
      {"License", "..AS", "..AS", "..-S"},
      {".gitignore", "..AS", "..AS", "..-S"},
      {".env", "....", "....", "..-."},
      {"Makefile", "....", "....", "..-."},
      {"notes.", "....", "....", "..-."},
      {"icon.PNG", "..AS", "..AS", "..-S"},
      {"icon.png.import", "..A.", "....", "..-."},
      {"icon.png.IMPORT", "..AS", "....", "..-S"},
      {"scene.tscn", "..AS", "....", "..-S"},
      {"src/a/..", "....", "....", "..-."},
      {"", "....", "....", "..-."},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(flags(EngineKind::Godot, c.path), c.godot) << "Godot " << c.path;
    EXPECT_EQ(flags(EngineKind::Web, c.path), c.web) << "Web " << c.path;
    EXPECT_EQ(flags(std::nullopt, c.path), c.none) << "no kind " << c.path;
    // The engine-specific variants must give the same answer as the optional-kind form for every
    // row and for both kinds.
    for (const EngineKind k : {EngineKind::Godot, EngineKind::Web}) {
      EXPECT_EQ(is_readonly_path_for_engine(k, c.path), is_readonly_path(k, c.path)) << c.path;
      EXPECT_EQ(is_protected_path_for_engine(k, c.path), is_protected_path(k, c.path)) << c.path;
    }
  }
}

TEST(PathPredicates, ReadOnlyEntriesWithInnerSlashMatchTheJoinedNames) {
  // Either slash separates names, and doubled slashes and inner "." names are ignored, but a
  // leading "./" or "/" or a change of case stops a match. "a/bc" fails because a match must end
  // at a name boundary.
  const StringSet prefixes = {"a/b", "top"};
  const std::pair<const char*, bool> cases[] = {
      {"a/b", true},     {"a/b/c", true},   {"a\\b\\c", true},  {"a//b/./c", true},
      {"a/bc", false},   {"a", false},      {"x/a/b", false},   {"./a/b", false},
      {"top", true},     {"top/x", true},   {"Top/x", false},   {"/top", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(readonly_by_prefixes(prefixes, path), expected) << path;
}

TEST(PathPredicates, KeepLocalCopyUnlessCloudHasItOrItIsUnchanged) {
  // Three distinct 64-character values. L is the local value in every call, so a synced or cloud
  // value equal to L marks a file that is unchanged or already in the cloud.
  const std::string L(64, 'a'), S(64, 'b'), C(64, 'c');
  struct Case {
    const char* path;
    std::optional<std::string> synced, cloud;
    bool keep;
  };
  // The ".import" and "addons" rows mirror the flag table: a path that is not syncable for the
  // kind is not kept, while ".IMPORT" is kept because it syncs.
  const Case cases[] = {
      {"a.gd", S, C, true},
      {"a.gd", std::nullopt, std::nullopt, true},
      {"a.gd", L, C, false},
      {"a.gd", S, L, false},
      {"a.gd", std::nullopt, L, false},
      {"a.png.import", std::nullopt, std::nullopt, false},
      {"a.png.IMPORT", std::nullopt, std::nullopt, true},
      {"addons/x.gd", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Turns each owned optional string into a view into the Case, which outlives the call.
    const auto opt = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
      if (s) return std::string_view(*s);
      return std::nullopt;
    };
    EXPECT_EQ(should_keep_local_copy(std::nullopt, c.path, L, opt(c.synced), opt(c.cloud)), c.keep) << c.path;
  }
  // "addons" is engine-owned for Godot only.
  EXPECT_FALSE(should_keep_local_copy(EngineKind::Godot, "addons/x.gd", L, std::nullopt, std::nullopt));
  // For Web the same path is an ordinary file, and with no synced or cloud value the local copy is
  // kept.
  EXPECT_TRUE(should_keep_local_copy(EngineKind::Web, "addons/x.gd", L, std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace velmor::mirror
