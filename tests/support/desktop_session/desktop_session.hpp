#pragma once
// A private desktop for one test: its own Xvfb (a free display picked by the server), an
// openbox window manager on it and a private session bus that starts no service by itself.
// Its processes end with the object, or with the test program however it ends. Tools run
// against that display with a time bound, and screenshots are read back as pixels.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/child_process.hpp"
#include "support/temp_dir.hpp"

namespace velmor::testing {

struct ToolRun {
  std::optional<int> code;  // none: did not end in time
  std::string out;
  std::string err;
};

struct Rgb {
  int r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

class DesktopSession {
 public:
  // With openbox, or bare: a session with no window manager, where windows get no frame
  // and nothing maximizes or closes them but the program.
  enum class WindowManager { kOpenbox, kNone };
  // Fails the test (ADD_FAILURE) when the desktop does not come up. `openbox_rules`: openbox's
  // per-application rules (<application> elements) on top of its own configuration, for a
  // window manager that places, sizes or maximizes windows its own way.
  explicit DesktopSession(WindowManager wm = WindowManager::kOpenbox, const std::string& openbox_rules = {});
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  bool ready() const { return ready_; }
  const std::string& display() const { return display_; }
  // `base` with DISPLAY and the session bus of this desktop.
  std::map<std::string, std::string> env(std::map<std::string, std::string> base) const;

  // Runs /usr/bin/<tool> with `args` on this display.
  ToolRun tool(const std::string& tool, const std::vector<std::string>& args,
               std::chrono::milliseconds bound = std::chrono::seconds(20)) const;

  // The first visible window whose name is exactly `name`, waiting at most `bound` (a
  // program's first window comes late on a loaded machine, as long as its probe's start).
  std::optional<std::string> wait_for_window(const std::string& name,
                                             std::chrono::milliseconds bound = std::chrono::seconds(60)) const;

  // The root window as a PNG at `path`.
  bool screenshot(const std::string& path) const;

 private:
  TempDir dir_;  // the bus's configuration and socket; outlives the processes
  std::unique_ptr<ChildProcess> xvfb_, wm_, bus_;
  std::string display_;
  std::string bus_address_;
  bool ready_ = false;
};

// Points this test program's DISPLAY at an X server of its own, started on first use and
// ended with the program, for tests that would otherwise put GTK on the run's shared
// display (xvfb-run's). That server resets whenever its last client goes and drops any
// client still connecting at that moment, so on a loaded machine a test that starts as
// another ends finds no display ("cannot open display"); this one never resets. Call it
// on the main thread (the server ends with the thread that started it), before GTK opens
// a display. False, with a failure added (ADD_FAILURE), when the server does not start.
bool use_own_display();

// A window's inner geometry as xwininfo reports it.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<Geometry> window_geometry(const DesktopSession& d, const std::string& id);

// The pixels of a PNG: one pixel, and the share of pixels in a rectangle that are brighter
// than `level` in every channel.
std::optional<Rgb> pixel_at(const std::string& png, int x, int y);
double bright_share(const std::string& png, const Geometry& area, int level);

}  // namespace velmor::testing
