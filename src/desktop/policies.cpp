/*
 * Decides what the web view may do with navigations, new-window requests and downloads. Text URLs
 * are parsed first; a parse failure is logged at debug level and refused or dropped. Navigation
 * allows in-app and web schemes, sends tel and mailto to the system opener, and refuses the rest
 * with a warning. New-window requests for the app's own origin under known routes become open-path
 * events for the main window, external schemes open outside, and the rest are dropped.
 */
#include "desktop/policies.hpp"

#include <array>

#include "context/app_config.hpp"
#include "desktop/external.hpp"
#include "desktop/main_window.hpp"
#include "desktop/notifications.hpp"
#include "log/log.hpp"
#include "log/redact.hpp"
#include "mirror/utf8.hpp"

namespace velmor::desktop {

namespace {

constexpr std::string_view kTarget = "velmor::desktop";

// URLs in records lose their user info and query and fragment values.
std::string shown(const url::Url& u) { return log::redact_urls(u.href()); }

}  // namespace

NavigationDecision navigation_policy(const url::Url& u) {
  const std::string& s = u.scheme();
  static constexpr std::array<std::string_view, 7> kAllowed = {"ipc", "http", "https", "blob", "data", "about", "asset"};
  for (std::string_view a : kAllowed)
    if (s == a) return NavigationDecision::Allow;
  // Also allows whatever scheme context::kAssetScheme names, compared whole.
  if (s == context::kAssetScheme) return NavigationDecision::Allow;
  if (s == "tel" || s == "mailto") return NavigationDecision::OpenOutside;
  return NavigationDecision::Refuse;
}

bool on_navigation_handler(const AppHandle& app, const url::Url& u) {
  switch (navigation_policy(u)) {
    case NavigationDecision::Allow:
      return true;
    case NavigationDecision::OpenOutside:
      open_externally(app, u.href());
      return false;
    case NavigationDecision::Refuse:
      log::warn(kTarget, "[desktop] blocked navigation to " + shown(u));
      return false;
  }
  // Reached only for a value outside the three enumerators; such a navigation is refused.
  return false;
}

bool on_navigation_request(const AppHandle& app, std::string_view text) {
  auto u = url::parse(text);
  if (!u) {
    log::debug(kTarget, "[desktop] refused navigation to a URL that does not parse: " + u.error());
    return false;
  }
  return on_navigation_handler(app, *u);
}

std::string local_app_host() { return std::string(context::kAssetScheme) + ".localhost"; }

NewWindowDecision classify_new_window(const url::Url& u) {
  const std::string& s = u.scheme();
  bool in_app = s == context::kAssetScheme;
  // An http or https URL counts as in-app only when its host equals the asset scheme plus
  // ".localhost"; a URL without a host does not.
  if (!in_app && (s == "http" || s == "https")) in_app = u.host() && *u.host() == local_app_host();
  if (!in_app) {
    return is_external_scheme(u) ? NewWindowDecision::OpenOutside : NewWindowDecision::Drop;
  }

  const std::string path = u.path();
  std::string_view rest = path;
  static constexpr std::array<std::string_view, 4> kTwoLetterLocales = {"/ru/", "/zh/", "/ja/", "/ko/"};
  bool locale = false;
  for (std::string_view l : kTwoLetterLocales)
    if (rest.starts_with(l)) {
      // remove_prefix(3) keeps the slash, so "/ru/play/x" becomes "/play/x"; "/pt-BR/" is cut by 6
      // the same way, and at most one locale prefix is removed.
      rest.remove_prefix(3);
      locale = true;
      break;
    }
  if (!locale && rest.starts_with("/pt-BR/")) rest.remove_prefix(6);

  // Any ".." in the remaining path drops the request, even inside a name such as "a..b".
  if (rest.find("..") != std::string_view::npos) return NewWindowDecision::Drop;
  static constexpr std::array<std::string_view, 4> kRoutes = {"/play/", "/game/", "/g/", "/studio/"};
  for (std::string_view r : kRoutes)
    if (rest.starts_with(r) && rest.size() > r.size()) return NewWindowDecision::InAppRoute;
  return NewWindowDecision::Drop;
}

// Built from the full path, locale prefix included, plus query and fragment when present, so
// "/ru/play/x?y#z" is sent whole.
std::string in_app_route(const url::Url& u) {
  std::string route = u.path();
  if (u.query()) route += "?" + *u.query();
  if (u.fragment()) route += "#" + *u.fragment();
  return route;
}

void on_new_window_handler(const AppHandle& app, const url::Url& u) {
  switch (classify_new_window(u)) {
    case NewWindowDecision::OpenOutside:
      open_externally(app, u.href());
      break;
    case NewWindowDecision::InAppRoute:
      app.events().emit_to(kMainWindow, kOpenPathEvent, serialize_open_path_payload({in_app_route(u)}));
      break;
    case NewWindowDecision::Drop:
      log::info(kTarget, "[desktop] dropped new window for " + shown(u));
      break;
  }
}

void on_new_window_request(const AppHandle& app, std::string_view text) {
  auto u = url::parse(text);
  if (!u) {
    log::debug(kTarget, "[desktop] dropped new window for a URL that does not parse: " + u.error());
    return;
  }
  on_new_window_handler(app, *u);
}

bool on_download_handler(const DownloadEvent& event) {
  if (const auto* req = std::get_if<DownloadRequested>(&event)) {
    // The lossy UTF-8 form is only for the log records; the check uses the path itself.
    const std::string dest = mirror::utf8_lossy(req->destination.native());
    if (is_allowed_download_destination(req->destination)) {
      log::info(kTarget, "[desktop] download " + shown(req->url) + " -> " + dest);
      return true;
    }
    log::warn(kTarget, "[desktop] refused download " + shown(req->url) + " to " + dest);
    return false;
  }
  // Anything that is not a request is taken as a finished download, which is logged and answered
  // with true.
  const auto& done = std::get<DownloadFinished>(event);
  log::info(kTarget, "[desktop] download finished " + shown(done.url) + " ok=" + (done.success ? "true" : "false"));
  return true;
}

}  // namespace velmor::desktop
