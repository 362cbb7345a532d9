#pragma once
// A shell window and its web view, as the desktop rules see them. Every member may be
// called from any thread: on the main thread it is carried out at once; elsewhere a
// request is posted to the main loop and counts as done once posted, and a query blocks
// until the main thread answers.
#include "runtime/result.hpp"

namespace velmor::desktop {

class Window {
 public:
  virtual ~Window() = default;

  virtual Status unminimize() = 0;
  virtual Status show() = 0;
  // Brings the window to the front with the keyboard focus.
  virtual Status set_focus() = 0;

  virtual Result<bool> is_focused() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Status set_fullscreen(bool on) = 0;

  // The web view's current page, reloaded.
  virtual Status reload() = 0;
  // The web view's zoom factor (1.0 is 100 %).
  virtual Status set_zoom(double factor) = 0;
};

}  // namespace velmor::desktop
