/*
 * Tests serve_asset against the fixture client's AssetTable. A request path is normalized and its
 * escapes decoded, then candidate files are tried in order: the path itself, then path plus
 * ".html", then path plus "/index.html". If none fits, "/index.html" is served and the fallback is
 * logged at debug level. HTML answers carry the base policy with the page's own and the global CSP
 * hashes added by policy_with_hashes. A file whose stream cannot be read counts as absent, and
 * mime_for_path picks the type by extension.
 */
#include "shell/webview/asset_scheme.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.hpp"

namespace velmor::context {
AssetTable webview_fixture_client();
}

namespace velmor::shell {
namespace {

using context::AssetFile;
using context::AssetTable;
using context::CspDirective;
using context::CspHash;

// The base policy that serve_asset extends with hashes for HTML pages.
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self'";

// The fixture table with the stream of `path` spoilt; the garbage outlives the table.
AssetTable with_spoilt(const AssetTable& table, std::string_view path, std::vector<AssetFile>& storage) {
  // The static keeps these 32 filler bytes alive for every table built from them. The caller's
  // storage vector must outlive the returned table, which is why each table gets its own vector.
  static const std::vector<unsigned char> garbage(32, 0xAB);
  storage.assign(table.list().begin(), table.list().end());
  for (AssetFile& f : storage)
    if (f.path == path) f.data = garbage;
  // The original key and displacements are reused, so lookups reach the same entries; only the
  // data of the chosen path is changed.
  return AssetTable({table.files().key, table.files().displacements, storage}, table.global_hashes(),
                    table.page_hashes());
}

TEST(AssetScheme, RequestPathsFindTheirFileInOrder) {
  const AssetTable table = context::webview_fixture_client();
  struct Case {
    std::string_view request;
    std::string_view served;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/app.js/", "/assets/app.js"},       // the trailing "/" goes
      {"//assets//app.js", "/assets/app.js"},      // the table's form of the path
      {"/assets/%61pp.js", "/assets/app.js"},      // escapes are the bytes they stand for
      {"/frame", "/frame.html"},                   // path + ".html"
      {"/guide", "/guide.html"},                   // ".html" before "/index.html"
      {"/guide/", "/guide.html"},
      {"/docs", "/docs/index.html"},               // path + "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/studio/7", "/index.html"},                // a route of the client
      {"/play/42", "/index.html"},
      {"/%zz", "/index.html"},                     // a broken escape names no file
      {"/assets/%00app.js", "/index.html"},
      {"/ASSETS/APP.JS", "/index.html"},           // paths are case-sensitive
  };
  // Every case, the fallbacks included, answers 200, with the exact bytes the table holds for the
  // path that was served.
  for (const Case& c : cases) {
    const AssetResponse r = serve_asset(table, kPolicy, c.request);
    EXPECT_EQ(r.status, 200) << c.request;
    EXPECT_EQ(r.path, c.served) << c.request;
    EXPECT_EQ(r.body, table.get(c.served).value()) << c.request;
  }
}

TEST(AssetScheme, FallbackToIndexIsLoggedAtDebug) {
  const AssetTable table = context::webview_fixture_client();
  log::Capture capture;
  serve_asset(table, kPolicy, "/assets/app.js");
  // A direct hit logs nothing.
  EXPECT_FALSE(capture.contains(log::Level::Debug, "fallback"));
  serve_asset(table, kPolicy, "/studio/7");
  const auto lines = capture.lines();
  // The fallback logs exactly one line, naming both the request and index.html.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Debug);
  EXPECT_NE(lines[0].message.find("/studio/7"), std::string::npos);
  EXPECT_NE(lines[0].message.find("index.html"), std::string::npos);
}

TEST(AssetScheme, OnlyHtmlCarriesThePolicyWithThatPagesHashes) {
  const AssetTable table = context::webview_fixture_client();
  const AssetResponse index = serve_asset(table, kPolicy, "/");
  ASSERT_TRUE(index.csp);
  EXPECT_EQ(*index.csp, policy_with_hashes(kPolicy, table.hashes_for_page("/index.html")));
  const auto own = table.page_hashes().find("/index.html");
  ASSERT_NE(own, nullptr);
  // Without this guard, the loops below could pass by checking nothing.
  ASSERT_FALSE(own->hashes.empty());
  for (const CspHash& h : own->hashes) EXPECT_NE(index.csp->find(h.expression), std::string::npos);

  // Another page gets the global hashes but none of the index page's own.
  const AssetResponse frame = serve_asset(table, kPolicy, "/frame.html");
  ASSERT_TRUE(frame.csp);
  for (const CspHash& h : own->hashes) EXPECT_EQ(frame.csp->find(h.expression), std::string::npos);

  // Scripts get no policy; only HTML answers carry one.
  for (const char* path : {"/assets/app.js", "/assets/frame.js"}) {
    const AssetResponse r = serve_asset(table, kPolicy, path);
    EXPECT_FALSE(r.csp) << path;
    EXPECT_EQ(r.mime, "text/javascript") << path;
  }
}

TEST(AssetScheme, CorruptStreamIsAnsweredAsAMissingFile) {
  const AssetTable table = context::webview_fixture_client();
  std::vector<AssetFile> storage;
  // "/guide.html" is spoilt: "/guide" goes on to the next candidate.
  const AssetTable guide = with_spoilt(table, "/guide.html", storage);
  // The spoilt "/guide.html" is skipped like a missing file, and the next candidate,
  // "/guide/index.html", is served.
  EXPECT_EQ(serve_asset(guide, kPolicy, "/guide").path, "/guide/index.html");
  // Asking for the spoilt file by name falls through to the index.
  EXPECT_EQ(serve_asset(guide, kPolicy, "/guide.html").path, "/index.html");

  // Without a readable index, a missing file is a 404 and nothing else changes.
  std::vector<AssetFile> storage2;
  const AssetTable no_index = with_spoilt(table, "/index.html", storage2);
  const AssetResponse missing = serve_asset(no_index, kPolicy, "/studio/7");
  // With no readable index, the fallback has nothing to serve: a 404 with an empty body and no
  // policy.
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.empty());
  EXPECT_FALSE(missing.csp);
  EXPECT_EQ(serve_asset(no_index, kPolicy, "/assets/app.js").status, 200);
}

TEST(AssetScheme, MimeTypeByExtension) {
  struct Case {
    std::string_view path;
    std::string_view mime;
  };
  // The extension is matched without regard to case ("A.JS"), and only the part after the last dot
  // in the final segment counts.
  const Case cases[] = {
      {"/index.html", "text/html"},          {"/assets/a.js", "text/javascript"},
      {"/assets/a.mjs", "text/javascript"},  {"/assets/A.JS", "text/javascript"},
      {"/assets/a.css", "text/css"},         {"/locales/en/common.json", "application/json"},
      {"/m.wasm", "application/wasm"},       {"/fonts/f.woff2", "font/woff2"},
      {"/logos/l.avif", "image/avif"},       {"/logos/l.webp", "image/webp"},
      {"/loading/v.mp4", "video/mp4"},       {"/logos/l.svg", "image/svg+xml"},
      {"/robots.txt", "text/plain"},         {"/LICENSE", "application/octet-stream"},
      {"/a.d/file", "application/octet-stream"},  // a dot in a folder is no extension
      {"/archive.tar.unknown", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_for_path(c.path), c.mime) << c.path;
}

TEST(AssetScheme, HashesGoToTheirDirective) {
  const std::vector<CspHash> hashes = {{CspDirective::Script, "'sha256-s1'"},
                                       {CspDirective::Style, "'sha256-t1'"},
                                       {CspDirective::Script, "'sha256-s2'"}};
  // Directive names match without regard to case and keep their original spelling. Hashes are
  // appended in the order given, and the trailing ";" is dropped.
  EXPECT_EQ(policy_with_hashes("default-src 'self'; Script-Src 'self'; style-src 'self';", hashes),
            "default-src 'self'; Script-Src 'self' 'sha256-s1' 'sha256-s2'; style-src 'self' 'sha256-t1'");
  // A directive the policy lacks is added with the hashes alone.
  EXPECT_EQ(policy_with_hashes("default-src 'self'", hashes),
            "default-src 'self'; script-src 'sha256-s1' 'sha256-s2'; style-src 'sha256-t1'");
  // Empty hashes leave the policy text unchanged.
  EXPECT_EQ(policy_with_hashes("default-src 'self'", {}), "default-src 'self'");
}

}  // namespace
}  // namespace velmor::shell
