/*
 * Tests the rules for names in a mirror folder. safe_join, validate_segment and
 * validate_game_folder_name refuse names that cannot be stored or that would leave the root, and
 * the table fixes both which check wins and its exact text. Accepted joins drop empty and dot
 * pieces and yield one canonical name. The remaining tests cover stripping Windows verbatim
 * prefixes, mapping watcher paths back to mirror names, lenient canonicalization, joining normal
 * components and the binary test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mirror/mirror_path.hpp"
#include "support/temp_dir.hpp"

namespace velmor::mirror {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// These are the expected reason texts that refused appends to the quoted name. kLong is a complete
// message on its own, without the name.
const std::string kChar = "has a character Windows does not allow in file names";
const std::string kTrail = "ends with a dot or a space, which Windows strips";
const std::string kDevice = "is a reserved device name on Windows";
const std::string kLong = "unsupported_name: name longer than 255 bytes";

std::string refused(const std::string& text, const std::string& reason) {
  return "unsupported_name: '" + text + "' " + reason;
}

enum class Op { Join, Segment, Folder };

// Runs one validator and returns its error text, or an empty string when the input is accepted, so
// one table can hold all three validators.
std::string run(Op op, const std::string& input) {
  switch (op) {
    case Op::Join: {
      auto r = safe_join("/root", input);
      return r ? "" : r.error();
    }
    case Op::Segment: {
      auto r = validate_segment(input);
      return r ? "" : r.error();
    }
    case Op::Folder: {
      auto r = validate_game_folder_name(input);
      return r ? "" : r.error();
    }
  }
  // This line is reached only for a value outside the three enumerators.
  return "?";
}

// Absolute forms come first, so c:/.. is absolute rather than traversal, while 1:x has no drive
// letter and falls to the character rule. With a backslash present, a .. between either separator
// is refused as traversal before the backslash refusal, and that refusal precedes the device
// check, as con\b shows. Without a backslash, pieces are checked in order, so an over-long or
// device piece before .. wins.
TEST(MirrorPath, RefusalsInOrderWithTheirTexts) {
  // A segment is checked for length first, then NUL, characters, a trailing dot or space, and
  // device names. 254 letters plus NUL and a dot make 256 bytes and give kLong, and con. fails the
  // trailing rule before the device rule.
  const std::string n255(255, 'n'), n256(256, 'n');
  struct Case {
    Op op;
    std::string input;
    std::string error;  // empty: accepted
  };
  // Device names match regardless of case and on the part before the first dot, while con_x, COM0
  // and xcon pass. Game folder names refuse a separator first with no reason; otherwise the
  // segment's reason follows the quoted name, in which quotes, backslashes, control characters and
  // some non-ASCII characters are escaped.
  const Case cases[] = {
      // safe_join: the whole text first, then each "/" piece in order
      {Op::Join, "", "empty path"},
      {Op::Join, "/a", "absolute path rejected"},
      {Op::Join, "\\a", "absolute path rejected"},
      {Op::Join, "C:x", "absolute path rejected"},
      {Op::Join, "c:/..", "absolute path rejected"},
      {Op::Join, "1:x", refused("1:x", kChar)},
      {Op::Join, "a\\..\\b", "traversal rejected"},
      {Op::Join, "a\\b/../c", "traversal rejected"},
      {Op::Join, "a\\b", refused("a\\b", "has a backslash, which Windows treats as a separator")},
      {Op::Join, "con\\b", refused("con\\b", "has a backslash, which Windows treats as a separator")},
      {Op::Join, "a/..", "traversal rejected"},
      {Op::Join, "./", "empty path"},
      {Op::Join, ".", "empty path"},
      {Op::Join, "a//./", ""},
      {Op::Join, "a/" + n256 + "/..", kLong},
      {Op::Join, "a/con.txt/..", refused("con.txt", kDevice)},
      {Op::Join, "a/b\0c"s, "NUL in path"},
      {Op::Join, "a//b/./c.gd", ""},
      // validate_segment
      {Op::Segment, "", "empty path segment"},
      {Op::Segment, ".", "empty path segment"},
      {Op::Segment, "..", "traversal rejected"},
      {Op::Segment, n255, ""},
      {Op::Segment, n256, kLong},
      {Op::Segment, std::string(254, 'n') + "\0."s, kLong},
      {Op::Segment, "a\0<."s, "NUL in path"},
      {Op::Segment, "a\tb", refused("a\tb", kChar)},
      {Op::Segment, "a\x1f", refused("a\x1f", kChar)},
      {Op::Segment, "a<b", refused("a<b", kChar)},
      {Op::Segment, "a>b", refused("a>b", kChar)},
      {Op::Segment, "a:b", refused("a:b", kChar)},
      {Op::Segment, "a\"b", refused("a\"b", kChar)},
      {Op::Segment, "a|b", refused("a|b", kChar)},
      {Op::Segment, "a?b", refused("a?b", kChar)},
      {Op::Segment, "a*b", refused("a*b", kChar)},
      {Op::Segment, "a\\b", refused("a\\b", kChar)},
      {Op::Segment, "a<.", refused("a<.", kChar)},
      {Op::Segment, "del\x7f\xC3\xA9", ""},
      {Op::Segment, "name.", refused("name.", kTrail)},
      {Op::Segment, "name ", refused("name ", kTrail)},
      {Op::Segment, "..x.", refused("..x.", kTrail)},
      {Op::Segment, "con.", refused("con.", kTrail)},
      {Op::Segment, "con.txt", refused("con.txt", kDevice)},
      {Op::Segment, "Com1.tar.gz", refused("Com1.tar.gz", kDevice)},
      {Op::Segment, "lpt\xC2\xB9", refused("lpt\xC2\xB9", kDevice)},
      {Op::Segment, "CONOUT$", refused("CONOUT$", kDevice)},
      {Op::Segment, "conin$.log", refused("conin$.log", kDevice)},
      {Op::Segment, "nul", refused("nul", kDevice)},
      {Op::Segment, "con_x", ""},
      {Op::Segment, "COM0", ""},
      {Op::Segment, "xcon", ""},
      {Op::Segment, "lpt\xC2\xB4", ""},
      {Op::Segment, ".gitignore", ""},
      // validate_game_folder_name: separators first, then the segment rules
      {Op::Folder, "a/b", "invalid game folder name \"a/b\""},
      {Op::Folder, "a\\b", "invalid game folder name \"a\\\\b\""},
      {Op::Folder, "..", "invalid game folder name \"..\": traversal rejected"},
      {Op::Folder, "", "invalid game folder name \"\": empty path segment"},
      {Op::Folder, "con", "invalid game folder name \"con\": " + refused("con", kDevice)},
      {Op::Folder, "say \"hi\".", "invalid game folder name \"say \\\"hi\\\".\": " + refused("say \"hi\".", kChar)},
      {Op::Folder, "a\tb\n", "invalid game folder name \"a\\tb\\n\": " + refused("a\tb\n", kChar)},
      {Op::Folder, "x\x01", "invalid game folder name \"x\\u{1}\": " + refused("x\x01", kChar)},
      {Op::Folder, "x\0"s, "invalid game folder name \"x\\0\": NUL in path"},
      {Op::Folder, "a\xC2\xA0\xE2\x80\x8B\x7f.", "invalid game folder name \"a\\u{a0}\\u{200b}\\u{7f}.\": " +
                                                 refused("a\xC2\xA0\xE2\x80\x8B\x7f.", kTrail)},
      {Op::Folder, "My Game \xC3\xA9", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.op, c.input), c.error) << static_cast<int>(c.op) << " " << c.input;
}

// Dot pieces, empty pieces and a trailing slash are dropped. canonical_mirror_path joins the same
// pieces with slashes, so different spellings of a file map to one name.
TEST(MirrorPath, SafeJoinAppendsTheNamesToTheRoot) {
  struct Case {
    const char* rel;
    const char* joined;
    const char* canonical;  // the one name the file is recorded under
  } cases[] = {
      {"a//b/./c.gd", "/root/a/b/c.gd", "a/b/c.gd"},
      {"./x.gd", "/root/x.gd", "x.gd"},
      {"a/", "/root/a", "a"},
      {"a/b.gd", "/root/a/b.gd", "a/b.gd"},
      {"./.a/./b/.", "/root/.a/b", ".a/b"},
      {"\xC3\xA9/d\x7f", "/root/\xC3\xA9/d\x7f", "\xC3\xA9/d\x7f"},
  };
  for (const Case& c : cases) {
    auto r = safe_join("/root", c.rel);
    ASSERT_TRUE(r) << c.rel << ": " << r.error();
    EXPECT_EQ(r->native(), c.joined);
    EXPECT_EQ(canonical_mirror_path(c.rel), c.canonical) << c.rel;
  }
}

TEST(MirrorPath, StripVerbatimPrefix) {
  // Both the UNC and the drive-letter verbatim forms are stripped. The prefix is kept before a
  // non-letter drive or a drive with no colon, and POSIX paths pass unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"\\\\?\\UNC\\srv\\share\\x", "\\\\srv\\share\\x"},
      {"\\\\?\\C:\\x", "C:\\x"},
      {"\\\\?\\1:\\x", "\\\\?\\1:\\x"},
      {"\\\\?\\C", "\\\\?\\C"},
      {"/home/u", "/home/u"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_verbatim_prefix(in).native(), out) << in;
}

TEST(MirrorPath, RelativeMirrorPath) {
  velmor::testing::TempDir tmp;
  const fs::path root = tmp / "game";
  fs::create_directories(root / "sub");
  fs::create_directory_symlink(root, tmp / "link");

  // Results use forward slashes and drop doubled slashes and dots. The root itself, paths outside
  // it, and names that no mirror name allows give nullopt.
  EXPECT_EQ(relative_mirror_path(root, root / "sub" / "a.gd"), "sub/a.gd");
  EXPECT_EQ(relative_mirror_path(root, root.native() + "//sub/./a.gd"), "sub/a.gd");
  EXPECT_EQ(relative_mirror_path(root.native() + "/", root / "a.gd"), "a.gd");
  EXPECT_EQ(relative_mirror_path(root, root), std::nullopt);
  EXPECT_EQ(relative_mirror_path(root, tmp / "other" / "a.gd"), std::nullopt);
  // A .. that leads out of the root gives nullopt, while one that stays inside is resolved against
  // the disk.
  EXPECT_EQ(relative_mirror_path(root, root / ".." / "other" / "a.gd"), std::nullopt);
  EXPECT_EQ(relative_mirror_path(root, root / "sub" / ".." / "a.gd"), "a.gd");  // resolved on disk
  EXPECT_EQ(relative_mirror_path(root, root / "bad\xFF.gd"), std::nullopt);
  // A backslash is part of a name here, and no mirror name holds one.
  EXPECT_EQ(relative_mirror_path(root, root / "sub\\a.gd"), std::nullopt);
  // A root given through a link still matches the paths the watcher reports, for
  // files that exist and for files that are already gone.
  EXPECT_EQ(relative_mirror_path(tmp / "link", root / "sub"), "sub");
  // gone does not exist, yet its path still maps under the linked root, so the match cannot depend
  // on resolving the reported path itself.
  EXPECT_EQ(relative_mirror_path(tmp / "link", root / "gone" / "x.gd"), "gone/x.gd");
}

TEST(MirrorPath, CanonicalizeLenientAndJoinNormalComponents) {
  velmor::testing::TempDir tmp;
  fs::create_directories(tmp / "a");
  // Expected values use the fully resolved temp folder, since its path may pass through links.
  const fs::path real = fs::canonical(tmp.path());
  EXPECT_EQ(canonicalize_lenient(tmp / "a"), real / "a");
  // The existing prefix is resolved and the missing tail x/y is appended as given. A relative path
  // that does not exist comes back unchanged.
  EXPECT_EQ(canonicalize_lenient(tmp / "a" / "x" / "y"), real / "a" / "x" / "y");
  EXPECT_EQ(canonicalize_lenient("no-such-relative/x"), fs::path("no-such-relative/x"));

  // Only normal names are kept. A .., an absolute path or a path with no names returns nullopt.
  EXPECT_EQ(join_normal_components("a/./b//c"), "a/b/c");
  EXPECT_EQ(join_normal_components("./a"), "a");
  EXPECT_EQ(join_normal_components("a/../b"), std::nullopt);
  EXPECT_EQ(join_normal_components("/a"), std::nullopt);
  EXPECT_EQ(join_normal_components("."), std::nullopt);
  EXPECT_EQ(join_normal_components(""), std::nullopt);
}

// These cases have the same shape as the hashing table. A window that ends inside a character
// counts as binary.
TEST(MirrorPath, BinaryContent) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"plain ascii\n", false},
      {"caf\xC3\xA9", false},
      {"caf\xC3", true},  // the window ends inside a character
      {"a\0b"s, true},
      {"\xFF\xFE", true},
      {"\xED\xA0\x80", true},
  };
  for (const auto& [bytes, binary] : cases) EXPECT_EQ(is_binary_content(bytes), binary) << bytes;
}

}  // namespace
}  // namespace velmor::mirror
