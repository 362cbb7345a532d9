#pragma once
// The program's one window: a GtkWindow with one WebKitWebView, both labelled "main",
// showing the embedded web client at velmor-app://localhost/. The view never opens a
// window of its own and never navigates away on a modified click: every navigation,
// new-window request and download goes through the hooks given at creation. A second
// creation returns the window that exists. GTK work happens on the main thread only. A hook
// or handler that throws is caught at the signal (guard_callback): the view takes the safe
// answer and the exception ends the main loop. When the page's web process ends (a crash,
// a page WebKit stops), the window loads its first page again, at most three times within
// a minute; the ended page's listeners go, and calls it left pending are answered nowhere.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_config.hpp"
#include "context/asset_table.hpp"
#include "context/command_access.hpp"
#include "runtime/result.hpp"
#include "shell/webview/bridge.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace velmor::shell {

// Whether the inspector is there when the window's configuration leaves it unset: a debug
// build offers it in the page's context menu, a release build has none.
#ifdef NDEBUG
inline constexpr bool kDevtoolsAvailable = false;
#else
inline constexpr bool kDevtoolsAvailable = true;
#endif

// The web view's hooks; an empty one takes the safe side (refuse, drop).
struct WindowHooks {
  // Before each navigation the view would carry out itself, with the URL's text; true lets
  // it go on. A link clicked with Ctrl, Shift or the middle button is not asked here: it
  // goes to `new_window` and the view stays where it is.
  std::function<bool(const std::string& url)> navigation;
  // A page's request for a new window; the view opens none, whatever this does.
  std::function<void(const std::string& url)> new_window;
  // Where a download would be saved: the full path inside the downloads folder, or none
  // to refuse it. `suggested` is the server's file name, untrusted.
  std::function<std::optional<std::filesystem::path>(const std::string& url, const std::string& suggested)>
      download_destination;
  // The last word on a download about to start at `destination`; false cancels it.
  std::function<bool(const std::string& url, const std::string& destination)> download_requested;
  // A download that ended, well or not.
  std::function<void(const std::string& url, bool ok)> download_finished;
};

// What the window serves and how calls are checked; the referenced values must outlive it.
struct WindowServices {
  const context::AssetTable* assets = nullptr;
  std::string content_security_policy;
  const context::CommandAccess* access = nullptr;
  InvokeHandler invoke;
  // Cookies, storage and caches; empty gives $XDG_DATA_HOME/ai.velmor.studio.
  std::filesystem::path data_dir;
};

class MainWindow {
 public:
  virtual ~MainWindow() = default;

  virtual const std::string& label() const = 0;
  virtual GtkWidget* gtk_window() const = 0;
  virtual WebKitWebView* web_view() const = 0;

  // Delivers the event to the page's listeners of `event`; the payload arrives as the
  // value of this JSON text. Main thread.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;

  // Window and view requests; main thread.
  virtual void reload() = 0;
  virtual void set_zoom(double factor) = 0;
  // The state last asked for until the window manager confirms it, so two quick toggles
  // come back to the start.
  virtual bool is_fullscreen() const = 0;
  virtual void set_fullscreen(bool on) = 0;
  virtual bool is_focused() const = 0;
  virtual bool is_minimized() const = 0;
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void present() = 0;
};

// Destroys every window still open. The loop can end with windows open (an exit or a
// restart asked for by the page); they must go while what they call back into still exists.
void destroy_all_windows();

// The window labelled "main" when one exists; otherwise builds it from the first record of
// `windows` labelled exactly "main" (or the shell's default record), loads the record's
// page and shows it. Main thread, after gtk_init.
Result<std::shared_ptr<MainWindow>> create_main_window(const std::vector<context::WindowConfig>& windows,
                                                       WindowServices services, WindowHooks hooks);

// The window with this label, or null. Main thread.
std::shared_ptr<MainWindow> find_window(std::string_view label);
// Every window, in creation order. Main thread.
std::vector<std::shared_ptr<MainWindow>> all_windows();

}  // namespace velmor::shell
