#include "platform/window_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/known_folders.hpp"

namespace velmor::platform {

namespace fs = std::filesystem;

namespace {
constexpr std::uint32_t kSize = 1, kPosition = 2, kMaximized = 4, kDecorations = 16;

template <class T>
void take(const nlohmann::json& j, const char* key, T& out) {
  if (j.contains(key) && (std::is_same_v<T, bool> ? j[key].is_boolean() : j[key].is_number_integer()))
    out = j[key].get<T>();
}
}  // namespace

WindowStates read_window_states(const fs::path& file, std::uint32_t flags) {
  WindowStates states;
  std::ifstream in(file, std::ios::binary);
  if (!in) return states;
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object()) return states;
  for (const auto& [label, j] : doc.items()) {
    if (!j.is_object()) continue;
    WindowGeometry g;
    if (flags & kSize) take(j, "width", g.width), take(j, "height", g.height);
    if (flags & kPosition) take(j, "x", g.x), take(j, "y", g.y);
    if (flags & kMaximized) take(j, "maximized", g.maximized);
    if (flags & kDecorations) take(j, "decorated", g.decorated);
    // A size below one pixel is not a size anyone closed a window at.
    if (g.width <= 0 || g.height <= 0) g.width = g.height = 0;
    states[label] = g;
  }
  return states;
}

Status write_window_states(const fs::path& file, const WindowStates& states, std::uint32_t flags) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [label, g] : states) {
    nlohmann::json j = nlohmann::json::object();
    if (flags & kSize) j["width"] = g.width, j["height"] = g.height;
    if (flags & kPosition) j["x"] = g.x, j["y"] = g.y;
    if (flags & kMaximized) j["maximized"] = g.maximized;
    if (flags & kDecorations) j["decorated"] = g.decorated;
    doc[label] = std::move(j);
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const fs::path tmp = file.string() + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << doc.dump(2);
    if (!out.flush()) return err("cannot write " + tmp.string());
  }
  fs::rename(tmp, file, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return err("cannot replace " + file.string());
  }
  return {};
}

Placement place_window(const WindowGeometry& saved, const std::vector<ScreenArea>& work_areas,
                       const ScreenArea& fallback) {
  Placement p{saved.width, saved.height, std::pair{saved.x, saved.y}};
  if (work_areas.empty()) return p;
  // The strip a title bar takes, and how much of it must show to be grabbed.
  constexpr int kStrip = 32, kGripWidth = 64, kGripHeight = 8;
  const int width = saved.width > 0 ? saved.width : kGripWidth;
  const int need = std::min(width, kGripWidth);
  for (const ScreenArea& a : work_areas) {
    const long left = std::max<long>(saved.x, a.x), right = std::min<long>(long(saved.x) + width, long(a.x) + a.width);
    const long top = std::max<long>(saved.y, a.y), bottom = std::min<long>(long(saved.y) + kStrip, long(a.y) + a.height);
    if (right - left >= need && bottom - top >= kGripHeight) return p;
  }
  p.position.reset();
  if (fallback.width > 0 && p.width > fallback.width) p.width = fallback.width;
  if (fallback.height > 0 && p.height > fallback.height) p.height = fallback.height;
  return p;
}

fs::path window_state_file(const std::string& id, const std::string& file_name) {
  fs::path config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c && fs::path(c).is_absolute())
    config = c;
  else
    config = home_dir().value_or(fs::path("/")) / ".config";
  return config / id / file_name;
}

}  // namespace velmor::platform
