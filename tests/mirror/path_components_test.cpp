/*
 * Table-driven checks of how path_component_strings splits a path into names under Windows path
 * grammar, and how final_name, has_extension and name_extension pick the last name and its
 * extension. Each row pairs an input with the expected result, and the input is streamed into the
 * failure message so a failing row can be identified.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirror/path_components.hpp"

namespace velmor::mirror {
namespace {

using Names = std::vector<std::string>;

TEST(PathComponentStrings, WindowsGrammar) {
  // Prefixes are removed along with what they name: a letter drive with its colon, a server and
  // share, and the device or verbatim forms with the name that follows them. A digit before a
  // colon is no drive, so "1:a" stays one name.
  const std::pair<std::string, Names> cases[] = {
      {"addons/x/y.gd", {"addons", "x", "y.gd"}},
      {"addons\\x\\y.gd", {"addons", "x", "y.gd"}},
      {"./addons//x/", {"addons", "x"}},
      {"../a/./b", {"a", "b"}},
      {"a/../b", {"a", "b"}},  // ".." is left out, not resolved
      {"C:\\Users\\a", {"Users", "a"}},
      {"c:a", {"a"}},
      {"1:a", {"1:a"}},
      {"\\\\server\\share\\a\\b", {"a", "b"}},
      {"//server/share/a", {"a"}},
      {"\\\\server", {"server"}},  // no share: not a network prefix
      {"\\\\?\\C:\\a/b\\c", {"a/b", "c"}},  // only "\" separates after a verbatim prefix
      {"\\\\?\\UNC\\srv\\sh\\x", {"x"}},
      {"\\\\?\\pipe\\x", {"x"}},
      {"\\\\.\\COM1\\x", {"x"}},
      {"//./COM1/x", {"x"}},
      {"", {}},
      {"/", {}},
      {"\\", {}},
      {"C:\\", {}},
      {"C:", {}},
      {".", {}},
      {"..", {}},
      {"./.", {}},
      // bytes that are not UTF-8: one U+FFFD per invalid piece, the rest kept
      {"a\xFF" "b/c", {"a\xEF\xBF\xBD" "b", "c"}},
      {"x\xED\xA0\x80y", {"x\xEF\xBF\xBDy"}},  // an encoded lone surrogate
      {"\xC3", {"\xEF\xBF\xBD"}},
      {"\xE2\x82", {"\xEF\xBF\xBD"}},
      {"\xC3\xA9t\xC3\xA9", {"\xC3\xA9t\xC3\xA9"}},
  };
  for (const auto& [path, names] : cases) EXPECT_EQ(path_component_strings(path), names) << path;
}

// The last name is taken after the same splitting, so a trailing "." is skipped ("a/." gives "a"),
// while "a/.." gives an empty name.
TEST(PathComponentStrings, FinalNameAndExtension) {
  struct Case {
    const char* path;
    const char* name;
    bool has_ext;
    const char* ext;
  };
  const Case cases[] = {
      {"a/b.gd", "b.gd", true, "gd"},   {"a.tar.gz", "a.tar.gz", true, "gz"},
      {".gitignore", ".gitignore", false, ""}, {"notes.", "notes.", true, ""},
      {"..x", "..x", true, "x"},       {"Makefile", "Makefile", false, ""},
      {"a/..", "", false, ""},          {"a/.", "a", false, ""},
      {"/", "", false, ""},
  };
  for (const Case& c : cases) {
    const std::string_view name = final_name(c.path);
    EXPECT_EQ(name, c.name) << c.path;
    // A dot only at the start, as in ".gitignore", gives no extension; a trailing dot, as in
    // "notes.", gives an empty one; "..x" has the extension "x" because a dot other than the
    // leading one precedes it.
    EXPECT_EQ(has_extension(name), c.has_ext) << c.path;
    EXPECT_EQ(name_extension(name), c.ext) << c.path;
  }
}

}  // namespace
}  // namespace velmor::mirror
