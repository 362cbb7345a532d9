/*
 * Reads and writes the window-state file as a JSON object holding one object per window label, and
 * decides where a saved window reopens. Both file functions take the same flag bits, so a field
 * the flags leave out is neither read nor written, and a field that is absent or of the wrong type
 * keeps its default. place_window tests the saved title strip against today's work areas and picks
 * the area the size must fit. fit_frame later shrinks a shown frame to that area.
 */
#include "platform/window_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/known_folders.hpp"

namespace velmor::platform {

namespace fs = std::filesystem;

namespace {
// The bits the header names; any other bit set in flags is ignored by both read and write.
constexpr std::uint32_t kSize = 1, kPosition = 2, kMaximized = 4, kDecorations = 16;

// Copies j[key] only when it is present with the matching JSON type (boolean for bool, integer
// otherwise), so a width stored as 12.5 or "800" leaves the default.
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
  // Parsing with exceptions off turns bad JSON into a discarded value, which is not an object, so
  // the whole file reads as empty.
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
  const std::string text = doc.dump(2);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // The pid keeps two processes saving at once from sharing one temporary file; the rename then
  // swaps the whole file in one step.
  const fs::path tmp = file.string() + ".tmp-" + std::to_string(::getpid());
  auto failed = [&](const std::string& what, int code) {
    ::unlink(tmp.c_str());
    return err(what + " " + file.string() + ": " + std::strerror(code));
  };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return err("cannot write " + file.string() + ": " + std::strerror(errno));
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A partial write only advances `done`, and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return failed("cannot write", code);
    }
    done += std::size_t(n);
  }
  // close can report a delayed write error, and that must not let a short file replace the old
  // one.
  if (::close(fd) != 0) return failed("cannot write", errno);
  if (::rename(tmp.c_str(), file.c_str()) != 0) return failed("cannot replace", errno);
  return {};
}

Placement place_window(const WindowGeometry& saved, const std::vector<ScreenArea>& work_areas,
                       const ScreenArea& fallback) {
  Placement p{saved.width, saved.height, std::pair{saved.x, saved.y}, {}};
  if (work_areas.empty()) return p;
  // The strip a title bar takes, and how much of it must show to be grabbed.
  constexpr int kStrip = 32, kGripWidth = 64, kGripHeight = 8;
  // A window without a saved width is tested as 64 wide; one narrower than 64 must show its whole
  // width.
  const int width = saved.width > 0 ? saved.width : kGripWidth;
  const int need = std::min(width, kGripWidth);
  bool grabbable = false;
  for (const ScreenArea& a : work_areas) {
    // Computed in long so that x plus width cannot overflow. Example: x=1900, width 800 on a
    // 1920-wide area at 0 gives 20 visible columns, under 64, so this area does not count.
    const long left = std::max<long>(saved.x, a.x), right = std::min<long>(long(saved.x) + width, long(a.x) + a.width);
    const long top = std::max<long>(saved.y, a.y), bottom = std::min<long>(long(saved.y) + kStrip, long(a.y) + a.height);
    grabbable = grabbable || (right - left >= need && bottom - top >= kGripHeight);
  }
  if (grabbable) {
    // The box around all work areas. Areas 0,0,1920x1080 and 1920,0,1280x1024 give 0,0,3200x1080.
    long x0 = work_areas[0].x, y0 = work_areas[0].y, x1 = x0 + work_areas[0].width, y1 = y0 + work_areas[0].height;
    for (const ScreenArea& a : work_areas) {
      x0 = std::min<long>(x0, a.x), y0 = std::min<long>(y0, a.y);
      x1 = std::max<long>(x1, long(a.x) + a.width), y1 = std::max<long>(y1, long(a.y) + a.height);
    }
    p.area = {int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
  } else {
    p.position.reset();
    p.area = fallback;
  }
  // An empty area leaves the size alone; a saved width of 4000 in that 3200-wide box becomes 3200.
  if (p.area.width > 0 && p.width > p.area.width) p.width = p.area.width;
  if (p.area.height > 0 && p.height > p.area.height) p.height = p.area.height;
  return p;
}

FrameFit fit_frame(const ScreenArea& frame, int client_width, int client_height, const ScreenArea& area) {
  FrameFit f{client_width, client_height, frame.x, frame.y};
  // A 1300-wide frame in a 1280-wide area with a 1280-wide client asks for a client of 1260 and
  // moves the frame to area.x; the result never drops below 1.
  if (area.width > 0 && frame.width > area.width) {
    f.width = std::max(1, client_width - (frame.width - area.width));
    f.frame_x = area.x;
  }
  if (area.height > 0 && frame.height > area.height) {
    f.height = std::max(1, client_height - (frame.height - area.height));
    f.frame_y = area.y;
  }
  return f;
}

fs::path window_state_file(const std::string& id, const std::string& file_name) {
  fs::path config;
  // The variable counts only when it is set, non-empty and absolute; otherwise the home folder's
  // .config is used, or "/.config" when there is no home folder.
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c && fs::path(c).is_absolute())
    config = c;
  else
    config = home_dir().value_or(fs::path("/")) / ".config";
  return config / id / file_name;
}

}  // namespace velmor::platform
