/*
 * Checks the sync rule documents: the embedded texts match the JSON files in the source tree, the
 * compiled per-engine sets and their union have the expected sizes, parse_rules_spec accepts and
 * refuses the listed document shapes, parse_rules_document normalises entries and stops the
 * program on a malformed document, and unicode_lower folds case. document_with builds variants of
 * one valid object-form document by replacing or dropping a single field, and both the refusal
 * table and the compile test use it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mirror/predicates.hpp"
#include "mirror/rules.hpp"
#include "support/temp_dir.hpp"

namespace velmor::mirror {
namespace {

// Copies a set into a sorted vector so the comparisons do not depend on the set's iteration order.
std::vector<std::string> sorted(const StringSet& s) {
  std::vector<std::string> v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  return v;
}

TEST(SyncRules, EmbeddedDocumentsAreByteExact) {
  // VELMOR_RULES_SOURCE_DIR must be defined when this test is compiled. The comparison is byte for
  // byte, so any edit to a JSON file must reach the embedded text as well.
  const std::string dir = VELMOR_RULES_SOURCE_DIR;
  EXPECT_EQ(godot_rules_text(), velmor::testing::read_file(dir + "/sync_rules.json"));
  EXPECT_EQ(web_rules_text(), velmor::testing::read_file(dir + "/sync_rules.web.json"));
}

TEST(SyncRules, CompiledSetsAndUnionHaveTheDocumentsCounts) {
  const SyncRules& r = sync_rules();
  // sync_rules hands back the same object on each call, so the two addresses are equal.
  EXPECT_EQ(&r, &sync_rules());

  struct Row {
    const char* name;
    // Held by reference, so each row reads the live set inside r.
    const StringSet& set;
    std::size_t count;
  };
  // Union counts are lower than the per-engine sums because entries in both documents count once:
  // 42 + 44 extensions give 56, so 30 are shared, and 16 + 12 protected folders give 18, so 10 are
  // shared.
  const Row rows[] = {
      {"godot extensions", r.godot.allowed_extensions, 42},
      {"godot names", r.godot.allowed_extensionless_files, 6},
      {"godot protected dirs", r.godot.protected_dirs, 16},
      {"godot protected files", r.godot.protected_files, 3},
      {"godot read-only", r.godot.sync_readonly_prefixes, 3},
      {"web extensions", r.web.allowed_extensions, 44},
      {"web names", r.web.allowed_extensionless_files, 4},
      {"web protected dirs", r.web.protected_dirs, 12},
      {"web protected files", r.web.protected_files, 4},
      {"web read-only", r.web.sync_readonly_prefixes, 4},
      {"union extensions", r.all.allowed_extensions, 56},
      {"union names", r.all.allowed_extensionless_files, 6},
      {"union protected dirs", r.all.protected_dirs, 18},
      {"union protected files", r.all.protected_files, 5},
      {"union read-only", r.all.sync_readonly_prefixes, 5},
  };
  for (const Row& row : rows) EXPECT_EQ(row.set.size(), row.count) << row.name;

  EXPECT_EQ(sorted(r.all.sync_readonly_prefixes),
            (std::vector<std::string>{".velmor", ".velmor_meta.json", "addons", "tsconfig.json", "vite.config.ts"}));
  EXPECT_EQ(sorted(r.godot.sync_readonly_prefixes),
            (std::vector<std::string>{".velmor", ".velmor_meta.json", "addons"}));
  // 8388608 is 8 × 1024 × 1024 bytes, the same for both documents and for the combined limit.
  EXPECT_EQ(r.godot.inline_max_bytes, 8388608u);
  EXPECT_EQ(r.web.inline_max_bytes, 8388608u);
  EXPECT_EQ(r.inline_max_bytes, 8388608u);
}

// A valid document in object form, with `field` replaced by `value` (or left
// out when value is null).
std::string document_with(const std::string& field, const char* value) {
  // The values exercise compilation: "PNG" and "png" fold to one extension, ".Git" keeps its case,
  // and the read-only entries carry doubled, lone and trailing slashes.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"version", "1"},
      {"inline_max_bytes", "8388608"},
      {"allowed_extensions", R"(["PNG", "gd", "png"])"},
      {"allowed_extensionless_files", R"(["README"])"},
      {"protected_dirs", R"([".Git"])"},
      {"protected_files", "[]"},
      {"sync_readonly_prefixes", R"(["addons//", "/", "a/b/"])"},
      {"hidden_file_basenames", "[]"},
  };
  std::string out = "{";
  for (const auto& [k, v] : fields) {
    // The named field takes `value`, and a null value drops the field. Called with an empty field
    // name, as for `ok`, nothing changes because no key is empty.
    const char* text = k == field ? value : v.c_str();
    if (!text) continue;
    // A size above 1 means something already follows the opening brace, so a comma goes before
    // every field but the first.
    if (out.size() > 1) out += ", ";
    out += "\"" + k + "\": " + text;
  }
  return out + "}";
}

TEST(SyncRules, DocumentFormatRefusalsAndAcceptances) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted; else a part of the reader's description
  };
  const std::string ok = document_with("", nullptr);
  // Unknown keys are accepted and a duplicate key is refused. The positional array form needs
  // exactly eight elements. version and inline_max_bytes take the full u32 and u64 ranges but not
  // one past them (4294967296, 18446744073709551616), nor a negative, a float or a string.
  const Case cases[] = {
      {ok, ""},
      {ok + " \t\r\n", ""},
      {R"({"_comment": "x", "extra": 5, )" + ok.substr(1), ""},
      {R"([1, 8388608, ["gd"], [], [], [], [], []])", ""},
      {document_with("version", "4294967295"), ""},
      {document_with("inline_max_bytes", "18446744073709551615"), ""},
      {document_with("hidden_file_basenames", nullptr), "missing field `hidden_file_basenames`"},
      {document_with("version", nullptr), "missing field `version`"},
      {R"({"version": 1, )" + ok.substr(1), "duplicate field `version`"},
      {document_with("version", "-1"), "expected u32"},
      {document_with("version", "1.5"), "invalid type: floating point `1.5`, expected u32"},
      {document_with("version", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {document_with("version", "\"1\""), "expected u32"},
      {document_with("inline_max_bytes", "-5"), "expected u64"},
      {document_with("inline_max_bytes", "18446744073709551616"), "expected u64"},
      {document_with("protected_dirs", "[1]"), "invalid type: integer `1`, expected a string"},
      {document_with("protected_dirs", R"("x")"), "expected a sequence"},
      {ok + " x", "parse_error"},
      {ok + ok, "parse_error"},
      {"", "parse_error"},
      {R"("text")", "invalid type: string \"text\", expected struct RulesSpec"},
      {"null", "expected struct RulesSpec"},
      {R"([1, 8388608, [], [], [], [], []])", "invalid length 7, expected struct RulesSpec with 8 elements"},
      {R"([1, 8388608, [], [], [], [], [], [], []])", "invalid length 9"},
  };
  for (const Case& c : cases) {
    const auto doc = parse_rules_spec(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(doc.ok()) << c.text << " -> " << (doc.ok() ? "" : doc.error());
    } else {
      ASSERT_FALSE(doc.ok()) << c.text;
      // Only a part of the error is matched, so the reader may add context around it.
      EXPECT_NE(doc.error().find(c.error), std::string::npos) << c.text << " -> " << doc.error();
    }
  }
}

TEST(SyncRules, CompilingLowercasesAllowListsAndStripsReadOnlySlashes) {
  // parse_rules_document returns the compiled RuleSet directly; the file name appears in the
  // message when the text is malformed, as the death test below shows.
  const RuleSet set = parse_rules_document("test.json", document_with("", nullptr));
  // The three entries "PNG", "gd" and "png" collapse to two after lowercasing.
  EXPECT_EQ(sorted(set.allowed_extensions), (std::vector<std::string>{"gd", "png"}));
  EXPECT_EQ(sorted(set.allowed_extensionless_files), (std::vector<std::string>{"readme"}));
  EXPECT_EQ(sorted(set.protected_dirs), (std::vector<std::string>{".Git"}));  // as written
  // Trailing slashes are stripped, so "addons//" becomes "addons", "a/b/" becomes "a/b" and "/"
  // becomes the empty string.
  EXPECT_EQ(sorted(set.sync_readonly_prefixes), (std::vector<std::string>{"", "a/b", "addons"}));
  EXPECT_EQ(set.inline_max_bytes, 8388608u);
}

TEST(SyncRulesDeathTest, MalformedDocumentStopsTheProgram) {
  // The threadsafe style makes gtest re-run the test binary for each death statement instead of
  // only forking the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected message is a regular expression, hence the escaped dots; it must name the file
  // and carry the parser's own description.
  EXPECT_DEATH(parse_rules_document("sync_rules.json", "[]"),
               "sync_rules\\.json is malformed: invalid length 0, expected struct RulesSpec with 8 elements");
  EXPECT_DEATH(parse_rules_document("sync_rules.web.json", document_with("hidden_file_basenames", nullptr)),
               "sync_rules\\.web\\.json is malformed: missing field `hidden_file_basenames`");
}

// Covers one-to-many and context-dependent mappings as well as input that is not valid UTF-8,
// where the ASCII letters still change.
TEST(SyncRules, UnicodeLowerCasing) {
  const std::pair<const char*, const char*> cases[] = {
      {"PNG", "png"},
      {"ReadMe", "readme"},
      {"\xE2\x84\xAAtx2", "ktx2"},             // KELVIN SIGN lower-cases to ASCII k
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ
      {"\xC4\xB0", "i\xCC\x87"},                // İ takes its full two-character form
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
      {"\xCE\xA3", "\xCF\x83"},                  // a lone capital sigma is not final
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},
      {"a\xFF" "B", "a\xFF" "b"},                // bytes that are not text stay as they are
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unicode_lower(in), out) << in;
}

}  // namespace
}  // namespace velmor::mirror
