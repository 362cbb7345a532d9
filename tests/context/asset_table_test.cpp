/*
 * Checks AssetTable, the generated table of the web client's files, against the fixture folder on
 * disk. It covers exact-path lookup, decompression failures confined to a single entry, and the
 * CSP script hashes given for each page. It also tests the generator helpers directly:
 * inline-script extraction, the CSP hash format, the perfect-hash layout, and the refusal of file
 * names that cannot be URL paths.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "context/asset_table.hpp"
#include "support/temp_dir.hpp"
#include "tools/asset_gen.hpp"

namespace velmor::context {
// The tests expect this table to hold exactly the regular files under kFixture.
AssetTable fixture_web_client();
}

namespace velmor::context {
namespace {

namespace fs = std::filesystem;
using velmor::testing::read_file;

// The fixture folder's path comes from a build-time macro.
const fs::path kFixture = VELMOR_FIXTURE_WEB_CLIENT_DIR;

std::string as_string(const std::vector<unsigned char>& b) { return std::string(b.begin(), b.end()); }

// Also asserts that every hash carries the Script directive.
std::vector<std::string> expressions(const std::vector<CspHash>& hashes) {
  std::vector<std::string> out;
  for (const CspHash& h : hashes) {
    EXPECT_EQ(h.directive, CspDirective::Script);
    out.emplace_back(h.expression);
  }
  return out;
}

TEST(AssetTable, GetRoundTripsEveryFixtureFile) {
  const AssetTable table = fixture_web_client();
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(kFixture)) {
    if (!e.is_regular_file()) continue;
    // Table keys are "/" plus the generic relative path; for example, assets/app.js is looked up
    // as "/assets/app.js".
    const std::string path = "/" + fs::relative(e.path(), kFixture).generic_string();
    on_disk.insert(path);
    auto got = table.get(path);
    ASSERT_TRUE(got.has_value()) << path;
    EXPECT_EQ(as_string(*got), read_file(e.path())) << path;
  }
  std::set<std::string> listed;
  for (const AssetFile& f : table.list()) {
    EXPECT_TRUE(f.path.starts_with("/"));
    EXPECT_EQ(f.path.find_first_of("?#"), std::string_view::npos);
    listed.emplace(f.path);
  }
  // Every file on disk is in the table, and nothing else is.
  EXPECT_EQ(listed, on_disk);
  EXPECT_TRUE(on_disk.contains("/index.html"));
}

TEST(AssetTable, PathsNotInTheTableGiveNothing) {
  const AssetTable table = fixture_web_client();
  // Lookup is exact. A missing leading slash, a trailing slash, a different letter case, a query
  // string, a doubled slash, a folder or a near-miss name each find nothing.
  for (const char* path : {"", "/", "index.html", "/index.html/", "/INDEX.HTML", "/studio/game/1", "/index.htm",
                           "/assets", "/assets/app.js?v=1", "//index.html"})
    EXPECT_FALSE(table.get(path).has_value()) << path;
  EXPECT_FALSE(AssetTable().get("/index.html").has_value());
}

TEST(AssetTable, StreamThatDoesNotDecompressGivesNothing) {
  const AssetTable table = fixture_web_client();
  const auto files = table.list();
  // Same layout, one stream spoilt three ways: garbage, cut short, trailing bytes.
  const std::vector<unsigned char> garbage(64, 0xAB);
  const AssetFile* index = table.files().find("/index.html");
  ASSERT_NE(index, nullptr);
  std::vector<unsigned char> trailing(index->data.begin(), index->data.end());
  trailing.push_back(0);
  const std::vector<std::span<const unsigned char>> spoilt = {
      garbage, index->data.first(index->data.size() / 2), trailing, {}};
  for (const auto& bad : spoilt) {
    std::vector<AssetFile> copy(files.begin(), files.end());
    for (AssetFile& f : copy)
      if (f.path == "/index.html") f.data = bad;
    // Reuses the original key and displacements, so the layout still finds every entry and only
    // the index.html bytes differ.
    const AssetTable broken(PhfMap<AssetFile>{table.files().key, table.files().displacements, copy},
                            table.global_hashes(), table.page_hashes());
    EXPECT_FALSE(broken.get("/index.html").has_value());
    // A bad stream fails only its own entry; other files still decode.
    EXPECT_TRUE(broken.get("/robots.txt").has_value());
  }
}

TEST(AssetTable, HashesForPages) {
  const AssetTable table = fixture_web_client();
  // One global hash per JavaScript file of the client.
  std::vector<std::string> global = {tools::csp_sha256(read_file(kFixture / "assets/app.js")),
                                     tools::csp_sha256(read_file(kFixture / "assets/report.js"))};
  EXPECT_EQ(expressions({table.global_hashes().begin(), table.global_hashes().end()}), global);

  // index.html: its two inline scripts (not the module with src, not the commented one).
  const std::string html = read_file(kFixture / "index.html");
  const auto scripts = tools::inline_scripts(html);
  ASSERT_EQ(scripts.size(), 2u);
  // A page's hashes are the global ones in file order, followed by the page's own inline scripts
  // in document order.
  std::vector<std::string> index = global;
  for (const std::string& s : scripts) index.push_back(tools::csp_sha256(s));
  EXPECT_EQ(expressions(table.hashes_for_page("/index.html")), index);
  EXPECT_EQ(expressions(table.hashes_for_page("/auth-bridge.html")).size(), global.size() + 1);
  // Pages that are not HTML, and paths not in the table, get only the global hashes.
  EXPECT_EQ(expressions(table.hashes_for_page("/robots.txt")), global);
  EXPECT_EQ(expressions(table.hashes_for_page("/studio/x")), global);
  // 8 characters for the "'sha256-" prefix, 44 for base64 of the 32-byte digest, and 1 for the
  // closing quote make 53.
  for (const CspHash& h : table.hashes_for_page("/index.html")) EXPECT_EQ(h.expression.size(), 53u);
}

TEST(AssetGen, InlineScripts) {
  struct Case {
    const char* html;
    std::vector<std::string> scripts;
  };
  // A script with src is skipped, tag and attribute case is ignored, a '>' inside a quoted
  // attribute does not end the tag, and comments are skipped. "<scripts>" is not a script, CRLF
  // and lone CR become LF, "</scripty>" does not close the script, an empty script yields "", and
  // an unterminated one yields nothing.
  const Case cases[] = {
      {"<script>a()</script>", {"a()"}},
      {"<script src=\"x.js\"></script><script>b</script>", {"b"}},
      {"<SCRIPT Type='module'>c</SCRIPT >", {"c"}},
      {"<script data-x=\"a>b\">d</script>", {"d"}},
      {"<script async src=x.js></script>", {}},
      {"<!-- <script>e</script> --><script>f</script>", {"f"}},
      {"<scripts>g</scripts>", {}},
      {"<script>\r\nh\ri\r\n</script>", {"\nh\ni\n"}},
      {"<script>x = '</scripty>';</script>", {"x = '</scripty>';"}},
      {"<script></script>", {""}},
      {"<script>unterminated", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(tools::inline_scripts(c.html), c.scripts) << c.html;
}

TEST(AssetGen, CspHashIsBase64OfSha256) {
  // SHA-256 of "" and of "abc", standard padded base64.
  EXPECT_EQ(tools::csp_sha256(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(tools::csp_sha256("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(AssetGen, LayoutFindsEveryKeyAndOnlyThose) {
  for (size_t n : {1u, 2u, 5u, 6u, 897u, 5000u}) {
    std::vector<std::string> keys;
    // Multiples of 7919 keep the keys distinct; no multiple equals 1, so "/assets/chunk-1.js"
    // below is never a key.
    for (size_t i = 0; i < n; ++i) keys.push_back("/assets/chunk-" + std::to_string(i * 7919) + ".js");
    std::vector<std::string_view> views(keys.begin(), keys.end());
    // Like the generator: the first key that lays the map out.
    auto layout = tools::layout_phf(views, 42);
    // Tries seeds 42 up to 999, stopping at the first layout that succeeds.
    for (uint64_t key = 43; !layout.ok() && key < 1000; ++key) layout = tools::layout_phf(views, key);
    ASSERT_TRUE(layout.ok()) << n;
    // One displacement per group of five keys, rounded up; for example, n=6 gives 2 and n=897
    // gives 180.
    ASSERT_EQ(layout->displacements.size(), (n + 4) / 5);
    std::vector<AssetFile> entries(n);
    // slots[s] is the index of the key that the layout placed in slot s.
    for (size_t s = 0; s < n; ++s) entries[s].path = keys[layout->slots[s]];
    const PhfMap<AssetFile> map{layout->key, layout->displacements, entries};
    for (const std::string& k : keys) {
      const AssetFile* f = map.find(k);
      ASSERT_NE(f, nullptr) << k;
      EXPECT_EQ(f->path, k);
    }
    EXPECT_EQ(map.find("/assets/chunk-1.js"), nullptr);
    EXPECT_EQ(map.find(""), nullptr);
  }
}

TEST(AssetGen, RefusesNamesThatAreNoUrlPath) {
  velmor::testing::TempDir dir;
  velmor::testing::write_file(dir / "ok.txt", "x");
  EXPECT_TRUE(tools::collect_files(dir.path()).ok());
  velmor::testing::write_file(dir / "what?.txt", "x");
  // A '?' in a file name cannot be part of a URL path, so collection fails, as it does for a
  // folder that does not exist.
  EXPECT_FALSE(tools::collect_files(dir.path()).ok());
  EXPECT_FALSE(tools::collect_files(dir / "missing").ok());
}

}  // namespace
}  // namespace velmor::context
