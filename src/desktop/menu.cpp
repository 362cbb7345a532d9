/*
 * Dispatches menu item ids. "fe:" ids focus the main window and emit the rest of the id to it as a
 * JSON action, "view:" ids run a view action and log a failure, and three help ids open fixed
 * addresses or a built bug-report mail through the external opener. Any other id falls through
 * untouched.
 */
#include "desktop/menu.hpp"

#include <nlohmann/json.hpp>

#include "desktop/main_window.hpp"
#include "desktop/view_actions.hpp"
#include "log/log.hpp"
#include "runtime/percent_encode.hpp"
#include "url/url.hpp"

namespace velmor::desktop {

namespace {

// Only a text the parser accepts is opened, in its normalised href form; an unparseable one is
// dropped without a record.
void open_address(const AppHandle& app, std::string_view text) {
  Result<url::Url> u = url::parse(text);
  if (!u) return;
  open_externally(app, u->href());
}

}  // namespace

std::string serialize_menu_action_payload(const MenuActionPayload& p) {
  nlohmann::json j = nlohmann::json::object();
  j["action"] = p.action;
  // The replace handler swaps invalid UTF-8 for a replacement character instead of throwing inside
  // the menu callback.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string percent_encode_mailto_field(std::string_view text) { return percent_encode_unreserved(text); }

std::string bug_report_mail_url(const context::SemVer& version) {
  const std::string v = version.to_string();
  const std::string subject = "Bug report (Velmor desktop " + v + ")";
  // Blank lines leave room to answer each question; the trailer records version, OS and
  // architecture.
  const std::string body = "What happened?\n\n\nWhat did you expect?\n\n\n---\nApp: " + v + "\nOS: " +
                           std::string(kOsWord) + " " + std::string(kArchWord) + "\n";
  return "mailto:" + std::string(kSupportMail) + "?subject=" + percent_encode_mailto_field(subject) +
         "&body=" + percent_encode_mailto_field(body);
}

void on_menu_event(const AppHandle& app, std::string id) {
  // "fe:" is tested first, so "fe:view:reload" is forwarded, not run.
  if (id.starts_with("fe:")) {
    focus_main_window(app);
    app.events().emit_to(kMainWindow, kMenuEvent, serialize_menu_action_payload({id.substr(3)}));
    return;
  }
  if (id.starts_with("view:")) {
    // substr(5) drops "view:", so "view:reload" runs "reload".
    const std::string action = id.substr(5);
    Status ran = run_view_action(app, action);
    if (!ran) log::warn("velmor::desktop", "[desktop] view action " + action + " failed: " + ran.error());
    return;
  }
  if (id == "help:center") {
    open_address(app, kHelpCenterUrl);
  } else if (id == "help:discord") {
    open_address(app, kCommunityInviteUrl);
  } else if (id == "help:report-bug") {
    open_address(app, bug_report_mail_url(app.package_info().version));
  }
}

void menu_event_closure(const AppHandle& app, std::string_view id) { on_menu_event(app, std::string(id)); }

}  // namespace velmor::desktop
