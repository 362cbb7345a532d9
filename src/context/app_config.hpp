#pragma once
// The built-in configuration: identity, the one window, the content security policy,
// the bundle icons and the settings of the deep-link and self-update plug-ins. Built in
// code from constants (and the build settings); nothing is read at run time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "url/url.hpp"

namespace velmor::context {

// The shell's own asset scheme, under which the embedded web client is served; its
// local app host is this name followed by ".localhost".
inline constexpr std::string_view kAssetScheme = "velmor-app";

// The title a window gets when its configuration names none.
inline constexpr std::string_view kShellDefaultTitle = "Velmor shell";

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// One window's settings. The defaults here are the shell's: a window configuration
// that sets nothing gets exactly these.
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // a path inside the embedded web client
  bool drag_drop_enabled = true;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  std::string title = std::string(kShellDefaultTitle);
  bool hidden_title = false;
  bool use_https_scheme = false;
  std::optional<Rgba> background_color;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  std::optional<std::string> theme;
  std::optional<bool> devtools;
  bool incognito = false;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> proxy_url;
  std::optional<std::string> user_agent;
  std::optional<std::string> data_directory;
  bool browser_extensions_enabled = false;
  bool zoom_hotkeys_enabled = false;
};

// The shell's JSON form: camelCase keys, absent optionals left out.
nlohmann::json to_json(const WindowConfig& w);

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  // Where a development build of the web client is served; no window loads from it.
  url::Url dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  // Looked up by plug-in name only: "deep-link" and "updater".
  std::unordered_map<std::string, nlohmann::json> plugins;
};

// Semantic version: major.minor.patch, optional pre-release and build metadata.
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  std::string build;
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string short_name;
};

std::string content_security_policy();
WindowConfig main_window_config();
AppConfig app_config();
PackageInfo package_info();

// A URL of the built-in configuration, parsed; throws std::logic_error naming the text
// when it does not parse, which a correct build never meets.
url::Url built_in_url(std::string_view text);

// The first window labelled exactly "main"; a configuration without one gets the
// shell's defaults.
WindowConfig find_main_window(const AppConfig& config);

}  // namespace velmor::context
