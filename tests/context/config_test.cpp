#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "context/app_config.hpp"
#include "context/build_settings.hpp"
#include "support/temp_dir.hpp"

namespace velmor::context {
namespace {

using nlohmann::json;
using velmor::testing::read_file;

std::string data(const std::string& name) { return read_file(std::string(VELMOR_TEST_DATA_DIR) + "/" + name); }

std::string base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return {};
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

TEST(Csp, MatchesTheTypedPolicyExactly) {
  const std::string csp = content_security_policy();
  EXPECT_EQ(csp, data("context_csp.txt"));
  EXPECT_EQ(app_config().content_security_policy, csp);
  // Nine directives joined by "; ", the last one "worker-src 'self' blob:" with no ";".
  size_t directives = 1;
  for (size_t at = csp.find("; "); at != std::string::npos; at = csp.find("; ", at + 2)) ++directives;
  EXPECT_EQ(directives, 9u);
  EXPECT_TRUE(csp.ends_with("; worker-src 'self' blob:"));
  EXPECT_EQ(csp.find(";;"), std::string::npos);
  EXPECT_EQ(csp.find("  "), std::string::npos);
}

TEST(Config, IdentityAndBuildValues) {
  const AppConfig c = app_config();
  EXPECT_EQ(c.product_name, "Velmor");
  EXPECT_EQ(c.version, "1.1.338");
  EXPECT_EQ(c.identifier, "ai.velmor.studio");
  EXPECT_EQ(c.dev_url.href(), "http://localhost:3000/");
  EXPECT_EQ(c.dev_url.host(), std::optional<std::string>("localhost"));
  EXPECT_EQ(c.dev_url.port(), std::optional<std::uint16_t>(3000));
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle_icons,
            (std::vector<std::string>{"windows-icons/32x32.png", "windows-icons/128x128.png",
                                      "windows-icons/128x128@2x.png", "windows-icons/icon.ico",
                                      "windows-icons/icon.png"}));
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0].label, "main");
}

TEST(Config, ABuiltInUrlThatDoesNotParseIsFatalAndNamesItself) {
  try {
    (void)built_in_url("http://localhost:300000/");
    FAIL() << "parsed";
  } catch (const std::logic_error& e) {
    const std::string what = e.what();
    EXPECT_TRUE(what.starts_with("built-in URL \"http://localhost:300000/\" does not parse: invalid port number ("))
        << what;
    EXPECT_NE(what.find("app_config.cpp"), std::string::npos) << what;
  }
}

TEST(Config, PluginSettings) {
  const AppConfig c = app_config();
  ASSERT_EQ(c.plugins.size(), 2u);
  const json golden = json::parse(data("context_plugins.json"));
  EXPECT_EQ(c.plugins.at("deep-link"), golden.at("deep-link"));

  const json& updater = c.plugins.at("updater");
  ASSERT_TRUE(updater.is_object());
  EXPECT_EQ(updater.size(), 2u);
  const json& endpoints = updater.at("endpoints");
  ASSERT_EQ(endpoints.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(endpoints[i], std::string(build_settings::kUpdateEndpoints[i]));
  // Both carry the updater's path template and differ only in their host.
  const std::string tmpl = "/api/desktop/updates/{{target}}/{{arch}}/{{current_version}}";
  std::vector<std::string> hosts;
  for (const json& e : endpoints) {
    const std::string s = e.get<std::string>();
    ASSERT_TRUE(s.starts_with("https://")) << s;
    ASSERT_TRUE(s.ends_with(tmpl)) << s;
    hosts.push_back(s.substr(8, s.size() - 8 - tmpl.size()));
  }
  EXPECT_NE(hosts[0], hosts[1]);

  // The key is a minisign public key file, comment line and key line, as one base64 line.
  const std::string pubkey = updater.at("pubkey").get<std::string>();
  EXPECT_EQ(pubkey, build_settings::kUpdatePubkey);
  EXPECT_EQ(pubkey.size(), 152u);
  const std::string file = base64_decode(pubkey);
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key ")) << file;
  const size_t nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string key_line = file.substr(nl + 1, file.size() - nl - 2);
  const std::string key = base64_decode(key_line);
  ASSERT_EQ(key.size(), 42u);  // "Ed", key id, Ed25519 key
  EXPECT_EQ(key.substr(0, 2), "Ed");

  if (VELMOR_DEFAULT_BUILD_SETTINGS) {
    EXPECT_EQ(updater, golden.at("updater"));
    EXPECT_EQ(file, data("context_update_key.pub"));
  }
}

TEST(Config, CrashDsnHasTheEndpointForm) {
  const std::string_view dsn = build_settings::kCrashDsn;
  ASSERT_TRUE(dsn.starts_with("https://"));
  const size_t at = dsn.find('@');
  ASSERT_NE(at, std::string_view::npos);
  EXPECT_EQ(at - 8, 32u);  // the project's public key
  if (VELMOR_DEFAULT_BUILD_SETTINGS) {
    EXPECT_EQ(dsn.size(), 95u);
    EXPECT_TRUE(dsn.find(".invalid/") != std::string_view::npos);
  }
}

TEST(Config, PackageInfo) {
  const PackageInfo p = package_info();
  EXPECT_EQ(p.name, "Velmor");
  EXPECT_EQ(p.version, (SemVer{1, 1, 338, "", ""}));
  EXPECT_EQ(p.version.to_string(), "1.1.338");
  EXPECT_EQ(p.authors, "Quorvaline Inc.");
  EXPECT_EQ(p.description, "Velmor \xE2\x80\x94 AI game creation studio");
  EXPECT_EQ(p.short_name, "velmor");
}

TEST(SemVer, ParseAndPrint) {
  struct Case {
    const char* text;
    bool ok;
    const char* printed;
  };
  const Case cases[] = {
      {"1.1.338", true, "1.1.338"},
      {"0.0.0", true, "0.0.0"},
      {"1.2.3-beta.1", true, "1.2.3-beta.1"},
      {"1.2.3+build.7", true, "1.2.3+build.7"},
      {"1.2.3-rc.1+sha.abc", true, "1.2.3-rc.1+sha.abc"},
      {"1.2", false, ""},
      {"1.2.3.4", false, ""},
      {"01.2.3", false, ""},
      {"1.2.x", false, ""},
      {"1.2.3-", false, ""},
      {"1.2.3-a..b", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    auto v = SemVer::parse(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      EXPECT_EQ(v->to_string(), c.printed);
    }
  }
}

TEST(Window, MainHasEveryFieldOfItsEntry) {
  const WindowConfig w = find_main_window(app_config());
  EXPECT_EQ(to_json(w), json::parse(data("context_window_main.json")));
}

TEST(Window, ConfigurationWithoutMainFallsBackToShellDefaults) {
  AppConfig c = app_config();
  c.windows[0].label = "Main";  // not "main" byte for byte
  WindowConfig other = main_window_config();
  other.label = "main2";
  c.windows.push_back(other);
  const WindowConfig w = find_main_window(c);
  EXPECT_EQ(to_json(w), json::parse(data("context_window_defaults.json")));

  c.windows.clear();
  EXPECT_EQ(to_json(find_main_window(c)), json::parse(data("context_window_defaults.json")));
}

TEST(Window, FirstMainWins) {
  AppConfig c = app_config();
  WindowConfig second = main_window_config();
  second.width = 10;
  c.windows.push_back(second);
  EXPECT_EQ(find_main_window(c).width, 1400);
}

}  // namespace
}  // namespace velmor::context
