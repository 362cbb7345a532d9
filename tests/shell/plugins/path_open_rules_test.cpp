/*
 * Checks two sets of pure rules. shell_open_allowed lets through only lower-case https, http,
 * mailto and tel targets with at least two characters after the scheme, the first an ASCII word
 * character, and with no control characters anywhere. The path helpers split, normalise, join and
 * resolve paths, and resolve_directory keeps a relative path inside a named base folder.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/plugins/open_rule.hpp"
#include "shell/plugins/path_rules.hpp"

namespace velmor::shell::plugins {
namespace {

TEST(OpenRule, WebMailAndPhoneAddressesOnlyCaseSensitively) {
  struct Case {
    const char* target;
    bool allowed;
  } cases[] = {
      {"https://velmor.example/docs", true},
      {"http://velmor.example", true},
      {"mailto:team@velmor.example", true},
      {"tel:12345", true},
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"HTTPS://x.y", false},
      {"Mailto:a@b", false},
      {"mailto:", false},
      {"https://", false},
      {"https://-x.example", false},
      {"javascript:alert(1)", false},
      {"xdg-open https://x.y", false},
      {"https://x.y\n--help", false},
      {"", false},
  };
  // Unknown schemes such as javascript and file, a plain path, a program name with a space, a
  // newline anywhere and empty text are all refused.
  for (const Case& c : cases) EXPECT_EQ(shell_open_allowed(c.target), c.allowed) << c.target;
}

// One word character and one more character after the scheme, however long the text.
TEST(OpenRule, AWordCharacterAndOneMoreAfterTheSchemeAtAnyLength) {
  // The long tails show the rule depends only on the first characters and on the absence of
  // control characters, not on length.
  const std::string long_tail(60000, 'x');
  struct Case {
    std::string target;
    bool allowed;
  } cases[] = {
      {"https://a", false},
      {"https://ab", true},
      {"https://a.", true},
      {"https://a/", true},
      {"http://_x", true},
      {"tel:1+", true},
      {"mailto:a@", true},
      {"tel:1", false},
      {"mailto:a", false},
      {"https:///ab", false},
      {"https://.ab", false},
      {"https://\xC3\xA9t\xC3\xA9", false},  // a letter outside ASCII is no word character
      {"https://a\xC3\xA9", true},             // but any character may follow the first
      {"https://a.example/" + long_tail, true},
      {"https://" + long_tail, true},
      {"ftp://a.example/" + long_tail, false},
      {"https://a" + std::string(60000, '\n'), false},
      {"https://a\rb", false},
      {"https://ab\nc", false},
      {"https://ab\tc", false},
      {"https://ab\x7f", false},
      {std::string("https://ab\0c", 12), false},
      {"Https://ab", false},
      {"https://Ab", true},
      {"TEL:12", false},
      {"mailTo:a@b", false},
  };
  // On failure only the first 40 bytes and the size are printed, since several targets are 60000
  // bytes long.
  for (const Case& c : cases)
    EXPECT_EQ(shell_open_allowed(c.target), c.allowed) << c.target.substr(0, 40) << " (" << c.target.size() << " bytes)";
}

TEST(PathRules, NamesPartsAndNormalForms) {
  EXPECT_EQ(*path_basename("/a/b/file.tar.gz"), "file.tar.gz");
  EXPECT_EQ(*path_basename("/a/b/file.tar.gz", ".gz"), "file.tar");
  // Trailing slashes are ignored, so "/a/b/" names b.
  EXPECT_EQ(*path_basename("/a/b/"), "b");
  // The suffix is removed only when something would remain, so ".gz" stays ".gz".
  EXPECT_EQ(*path_basename(".gz", ".gz"), ".gz");
  EXPECT_EQ(*path_dirname("/a/b/c"), "/a/b");
  // The parent of a top-level entry is the root.
  EXPECT_EQ(*path_dirname("/a"), "/");
  EXPECT_EQ(*path_dirname("a/b/"), "a");
  EXPECT_EQ(*path_extname("/a/b.c/file.txt"), "txt");
  EXPECT_TRUE(path_is_absolute("/x"));
  EXPECT_FALSE(path_is_absolute("x/y"));
  EXPECT_FALSE(path_is_absolute(""));
  // Doubled slashes and "." go away and "c/.." cancels, leaving a/b/d.
  EXPECT_EQ(path_normalize("a//b/./c/../d"), "a/b/d");
  EXPECT_EQ(path_normalize(""), ".");
  // Climbing above the root stays at the root.
  EXPECT_EQ(path_normalize("/.."), "/");
  // Empty parts are skipped and "velmor/../assets" collapses to "assets".
  EXPECT_EQ(path_join({"/games", "velmor", "../assets", "", "x.png"}), "/games/assets/x.png");
  // An absolute part discards everything before it.
  EXPECT_EQ(path_join({"a", "/abs", "b"}), "/abs/b");
  // Relative parts resolve against the given folder, here /home/u, and the trailing slash is
  // dropped.
  EXPECT_EQ(path_resolve({"a", "b/"}, "/home/u"), "/home/u/a/b");
  EXPECT_EQ(path_resolve({"/x", ".."}, "/home/u"), "/");

  // There is no name for the root, for empty text, or for a path such as "a/.." that normalises to
  // nothing.
  for (const char* none : {"/", "", "..", "a/.."}) EXPECT_FALSE(path_basename(none)) << none;
  for (const char* none : {"/", "", "file"}) EXPECT_FALSE(path_dirname(none)) << none;
  // A leading dot, a trailing dot or a dot only in a folder name gives no extension.
  for (const char* none : {"file", ".hidden", "dir.d/file", "file."}) EXPECT_FALSE(path_extname(none)) << none;
}

TEST(PathRules, BaseFoldersAreNamedAndNotLeft) {
  // download maps to an empty folder, which counts as unavailable.
  const BaseDirs dirs{{"appData", "/home/u/.local/share/ai.velmor.studio"}, {"download", ""}};
  EXPECT_EQ(*resolve_directory(dirs, "appData", ""), "/home/u/.local/share/ai.velmor.studio");
  EXPECT_EQ(*resolve_directory(dirs, "appData", "logs/./a.log"), "/home/u/.local/share/ai.velmor.studio/logs/a.log");
  // Any ".." that climbs above the base, even after first descending, is refused, and so is an
  // absolute path.
  EXPECT_FALSE(resolve_directory(dirs, "appData", "../other"));
  EXPECT_FALSE(resolve_directory(dirs, "appData", "a/../../x"));
  EXPECT_FALSE(resolve_directory(dirs, "appData", "/etc"));
  EXPECT_FALSE(resolve_directory(dirs, "download", ""));
  EXPECT_FALSE(resolve_directory(dirs, "nowhere", ""));
}

}  // namespace
}  // namespace velmor::shell::plugins
