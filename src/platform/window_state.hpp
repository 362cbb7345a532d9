#pragma once
// The window-state file: each window's last normal size and place, whether it was
// maximized and whether it had decorations, keyed by window label. Only the fields the
// flags name are written. A file that is missing or does not parse reads as empty, and
// the next save replaces it whole (through a temporary file and a rename).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace velmor::platform {

struct WindowGeometry {
  int width = 0, height = 0, x = 0, y = 0;
  bool maximized = false;
  bool decorated = true;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};
using WindowStates = std::map<std::string, WindowGeometry>;

// The flags' bits: size 1, position 2, maximized 4, decorations 16.
WindowStates read_window_states(const std::filesystem::path& file, std::uint32_t flags);
Status write_window_states(const std::filesystem::path& file, const WindowStates& states, std::uint32_t flags);

// A monitor's work area, in the coordinates windows are moved in.
struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where a saved window opens on the monitors there are now. The saved place holds while
// enough of the window's top edge, where its title bar is, lies on one work area that a
// user can grab it there. Otherwise the window manager places it (no position). Either
// way the size is shrunk where it is larger than the area it must fit in: all work areas
// together while the place holds, `fallback` when it does not. The window's frame must fit
// in `area` too, which only the window manager knows once the window is shown. With no
// work area known the saved state is taken as it is.
struct Placement {
  int width = 0, height = 0;
  std::optional<std::pair<int, int>> position;
  ScreenArea area;  // empty: none to fit in
};
Placement place_window(const WindowGeometry& saved, const std::vector<ScreenArea>& work_areas,
                       const ScreenArea& fallback);

// A frame (client plus decorations) larger than `area` on an axis, fitted to it on that
// axis: the client size to ask for and the frame's new place. An axis where the frame fits
// is left alone, so a place the user chose partly off screen stays. The window's own
// smallest size is for the toolkit to keep.
struct FrameFit {
  int width = 0, height = 0, frame_x = 0, frame_y = 0;
};
FrameFit fit_frame(const ScreenArea& frame, int client_width, int client_height, const ScreenArea& area);

// "$XDG_CONFIG_HOME/<id>/<file_name>" (~/.config when unset).
std::filesystem::path window_state_file(const std::string& id, const std::string& file_name);

}  // namespace velmor::platform
