/*
 * Builds the application's fixed configuration: the content security policy text, the main window
 * settings, the plugin settings and the package information, with a strict version parser.
 * app_config gathers the window, the policy and the plugin objects, and find_main_window and
 * to_json read a window back out of it. A built-in URL or version that does not parse throws
 * std::logic_error naming this source file.
 */
#include "context/app_config.hpp"

#include <stdexcept>
#include <utility>

#include "context/build_settings.hpp"

namespace velmor::context {

namespace {

// An empty list gives an empty string; sep goes only between items.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Rejects a leading zero other than a lone 0, and more than 19 digits, so the value fits in
// uint64_t: 07 fails, while 0 and 12 pass.
bool parse_number(std::string_view s, uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return false;
  out = 0;
  for (char c : s) out = out * 10 + uint64_t(c - '0');
  return true;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool valid_identifiers(std::string_view s) {
  // For example a.b-1 passes, while a..b or a trailing dot yields an empty identifier and fails.
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

// Throws rather than returning an error, because a failure here means the text built into the code
// is malformed.
url::Url built_in_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed)
    throw std::logic_error("built-in URL \"" + std::string(text) + "\" does not parse: " + parsed.error() + " (" __FILE__
                           ")");
  return std::move(parsed).value();
}

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // The + is cut first, so a - inside the build text never starts a pre-release.
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const size_t d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const size_t d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(text.substr(0, d1), v.major) || !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(text.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
}

// The reverse of parse: an empty pre-release or build part is left out.
std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

// Each directive is its name followed by its sources, all joined by spaces, and the directives are
// joined by "; ".
std::string content_security_policy() {
  const std::string asset = std::string(kAssetScheme) + ":";
  const std::vector<std::vector<std::string>> directives = {
      {"default-src", "'self'", "https:", "wss:", "data:", "blob:", "ipc:", asset},
      {"script-src", "'self'", "'unsafe-inline'", "'unsafe-eval'", "https:", asset},
      {"style-src", "'self'", "'unsafe-inline'", "https:", asset},
      {"img-src", "'self'", "data:", "blob:", "https:", "http:", asset},
      {"connect-src", "'self'", "blob:", "data:", "https:", "wss:", "ws:", "ipc:", asset, "http://localhost:*",
       "http://127.0.0.1:*", "ws://localhost:*", "ws://127.0.0.1:*"},
      {"font-src", "'self'", "data:", "https:", asset},
      {"media-src", "'self'", "https:", "blob:", asset},
      {"frame-src", "'self'", "https:", "http://localhost:*", "http://127.0.0.1:*"},
      {"worker-src", "'self'", "blob:"},
  };
  std::vector<std::string> parts;
  for (const auto& d : directives) parts.push_back(join(d, " "));
  return join(parts, "; ");
}

WindowConfig main_window_config() {
  WindowConfig w;
  w.label = "main";
  w.create = false;
  w.url = "index.html";
  w.drag_drop_enabled = false;
  w.width = 1400;
  w.height = 900;
  w.min_width = 1024;
  w.min_height = 700;
  w.title = "Velmor";
  w.hidden_title = true;
  w.use_https_scheme = true;
  w.background_color = Rgba{22, 22, 22, 255};
  return w;
}

AppConfig app_config() {
  AppConfig c;
  c.product_name = "Velmor";
  c.version = "1.1.338";
  c.identifier = "ai.velmor.studio";
  c.windows.push_back(main_window_config());
  c.content_security_policy = content_security_policy();
  // A dev URL that fails to parse throws on every call.
  c.dev_url = built_in_url("http://localhost:3000/");
  c.frontend_dist = "../dist";
  c.bundle_icons = {"windows-icons/32x32.png", "windows-icons/128x128.png", "windows-icons/128x128@2x.png",
                    "windows-icons/icon.ico", "windows-icons/icon.png"};

  // Plugin settings are JSON objects keyed by plugin name; deep-link lists the velmor scheme under
  // desktop.
  nlohmann::json schemes = nlohmann::json::array({"velmor"});
  nlohmann::json desktop = nlohmann::json::object();
  desktop["schemes"] = std::move(schemes);
  nlohmann::json deep_link = nlohmann::json::object();
  deep_link["desktop"] = std::move(desktop);
  c.plugins.emplace("deep-link", std::move(deep_link));

  // The update endpoints and public key come from the build settings.
  nlohmann::json endpoints = nlohmann::json::array();
  for (std::string_view e : build_settings::kUpdateEndpoints) endpoints.push_back(std::string(e));
  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] = std::move(endpoints);
  updater["pubkey"] = std::string(build_settings::kUpdatePubkey);
  c.plugins.emplace("updater", std::move(updater));
  return c;
}

PackageInfo package_info() {
  PackageInfo p;
  p.name = "Velmor";
  // The same version text as app_config, parsed here into a SemVer; a parse failure throws.
  const std::string version_text = "1.1.338";
  auto v = SemVer::parse(version_text);
  if (!v) throw std::logic_error("package version \"" + version_text + "\" does not parse (" __FILE__ ")");
  p.version = *v;
  p.authors = "Quorvaline Inc.";
  p.description = "Velmor \u2014 AI game creation studio";
  p.short_name = "velmor";
  return p;
}

// Returns a default-constructed WindowConfig when no window is labelled main.
WindowConfig find_main_window(const AppConfig& config) {
  for (const WindowConfig& w : config.windows)
    if (w.label == "main") return w;
  return WindowConfig{};
}

nlohmann::json to_json(const WindowConfig& w) {
  nlohmann::json j = nlohmann::json::object();
  // Optional fields are written only when set, so an unset field leaves no key at all rather than
  // a null.
  auto opt = [&j](const char* key, const auto& value) {
    if (value) j[key] = *value;
  };
  j["label"] = w.label;
  j["create"] = w.create;
  j["url"] = w.url;
  j["dragDropEnabled"] = w.drag_drop_enabled;
  j["width"] = w.width;
  j["height"] = w.height;
  opt("minWidth", w.min_width);
  opt("minHeight", w.min_height);
  opt("maxWidth", w.max_width);
  opt("maxHeight", w.max_height);
  opt("x", w.x);
  opt("y", w.y);
  j["center"] = w.center;
  j["title"] = w.title;
  j["hiddenTitle"] = w.hidden_title;
  j["useHttpsScheme"] = w.use_https_scheme;
  if (w.background_color) {
    const Rgba& c = *w.background_color;
    // The colour goes out as a four-element array in r, g, b, a order.
    j["backgroundColor"] = nlohmann::json::array({c.r, c.g, c.b, c.a});
  }
  j["resizable"] = w.resizable;
  j["maximizable"] = w.maximizable;
  j["minimizable"] = w.minimizable;
  j["closable"] = w.closable;
  j["decorations"] = w.decorations;
  j["shadow"] = w.shadow;
  j["visible"] = w.visible;
  j["focus"] = w.focus;
  j["fullscreen"] = w.fullscreen;
  j["maximized"] = w.maximized;
  j["transparent"] = w.transparent;
  j["alwaysOnTop"] = w.always_on_top;
  j["skipTaskbar"] = w.skip_taskbar;
  opt("theme", w.theme);
  opt("devtools", w.devtools);
  j["incognito"] = w.incognito;
  opt("additionalBrowserArgs", w.additional_browser_args);
  opt("proxyUrl", w.proxy_url);
  opt("userAgent", w.user_agent);
  opt("dataDirectory", w.data_directory);
  j["browserExtensionsEnabled"] = w.browser_extensions_enabled;
  j["zoomHotkeysEnabled"] = w.zoom_hotkeys_enabled;
  return j;
}

}  // namespace velmor::context
