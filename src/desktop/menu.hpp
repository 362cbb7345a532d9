#pragma once
// Menu item ids of three families: "view:<action>" runs a view action, "fe:<action>" is
// forwarded to the web client as "desktop://menu", and three "help:" ids open the help
// addresses or a bug-report mail. Any other id is ignored without a record.
#include <string>
#include <string_view>

#include "desktop/app_handle.hpp"

namespace velmor::desktop {

inline constexpr std::string_view kMenuEvent = "desktop://menu";
inline constexpr std::string_view kSupportMail = "support@velmor.studio";
inline constexpr std::string_view kHelpCenterUrl = "https://velmor.studio/help";
inline constexpr std::string_view kCommunityInviteUrl = "https://discord.gg/velmor";
// This build's operating-system and architecture words in the bug-report mail.
inline constexpr std::string_view kOsWord = "linux";
#if defined(__aarch64__)
inline constexpr std::string_view kArchWord = "aarch64";
#else
inline constexpr std::string_view kArchWord = "x86_64";
#endif

struct MenuActionPayload {
  std::string action;
};

// {"action":"..."}, compact.
std::string serialize_menu_action_payload(const MenuActionPayload& p);

// Every UTF-8 byte but A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hex).
std::string percent_encode_mailto_field(std::string_view text);

// "mailto:<support>?subject=...&body=..." for this version.
std::string bug_report_mail_url(const context::SemVer& version);

void on_menu_event(const AppHandle& app, std::string id);

// The shell's global menu-event listener.
void menu_event_closure(const AppHandle& app, std::string_view id);

}  // namespace velmor::desktop
