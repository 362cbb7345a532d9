#pragma once
// What the main web view may do on its own: which navigations go on, what becomes of a
// request for a new window (never a window), and where a download may be saved. Each
// decision is a pure function of its input; the handlers add only the effects and log
// lines, with every URL redacted.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/app_handle.hpp"
#include "url/url.hpp"

namespace velmor::desktop {

enum class NavigationDecision { Allow, OpenOutside, Refuse };

// By scheme alone: web, in-page and the shell's schemes go on; tel and mailto go to the
// system; anything else is refused.
NavigationDecision navigation_policy(const url::Url& u);

// The main web view's navigation hook: true lets the navigation go on.
bool on_navigation_handler(const AppHandle& app, const url::Url& u);

// The hook as the web view calls it, with the URL's text: a text that does not parse is
// refused, with a debug record of the reason (never of the text).
bool on_navigation_request(const AppHandle& app, std::string_view text);

enum class NewWindowDecision { OpenOutside, InAppRoute, Drop };

// The local app host: the asset scheme's name followed by ".localhost".
std::string local_app_host();

NewWindowDecision classify_new_window(const url::Url& u);

// The route sent to the web client: path, then "?query" and "#fragment" when present
// (also when empty).
std::string in_app_route(const url::Url& u);

// The main web view's new-window hook. Always refuses the window: the route goes to the
// main window as "desktop://open-path", an external URL to the system, anything else is
// dropped with an info record.
void on_new_window_handler(const AppHandle& app, const url::Url& u);

// The same with the URL's text: one that does not parse is dropped with a debug record.
void on_new_window_request(const AppHandle& app, std::string_view text);

// Download destinations. The Windows form: fully qualified (drive, UNC, verbatim or
// device prefix) with no ".." component.
bool is_allowed_windows_download_destination(std::string_view path);
// The form this build uses: absolute with no ".." component.
bool is_allowed_download_destination(const std::filesystem::path& path);

// Where a download the server names `suggested` is saved: its last path component with
// NUL removed ("download" when that leaves nothing, "." or ".."), under `folder`, and
// never an existing entry ("name (1).ext", "name (2).ext", ...). A name longer than the
// folder's file system allows once the web engine's temporary suffix (".wkdownload") is
// added is shortened at a UTF-8 character boundary, keeping its extension where that
// fits and room for the " (n)" suffix.
std::filesystem::path safe_download_destination(const std::filesystem::path& folder, std::string_view suggested);

struct DownloadRequested {
  url::Url url;
  std::filesystem::path destination;  // as proposed; the handler never changes it
};
struct DownloadFinished {
  url::Url url;
  std::optional<std::filesystem::path> path;  // not logged
  bool success = false;
};
using DownloadEvent = std::variant<DownloadRequested, DownloadFinished>;

// The main web view's download hook: for a request, true lets it go on to its destination;
// a finished download is only logged (and answered true).
bool on_download_handler(const DownloadEvent& event);

}  // namespace velmor::desktop
