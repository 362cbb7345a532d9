#pragma once
// Which shell plug-in commands the web client may call: the grants resolved from the
// permission manifests, and the check the shell applies to every invoke.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/permission_manifests.hpp"
#include "runtime/result.hpp"

namespace velmor::context {

// The shell's channel-data fetch; it is never checked.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__SHELL_CHANNEL__|fetch";

// A label pattern: "*" matches any run of characters, "?" any one, the rest itself.
class GlobPattern {
 public:
  explicit GlobPattern(std::string text) : text_(std::move(text)) {}
  bool matches(std::string_view s) const;
  const std::string& text() const { return text_; }
  friend bool operator==(const GlobPattern&, const GlobPattern&) = default;

 private:
  std::string text_;
};

struct CommandGrant {
  enum class Origin { Local, Remote };
  Origin origin = Origin::Local;
  std::optional<GlobPattern> remote_url;  // the pattern of a remote grant
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<uint64_t> scope_id;
  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct ResolvedPermissions {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<uint64_t, Scope> command_scopes;
  std::map<std::string, std::vector<Scope>> global_scopes;
  bool own_commands_checked = false;
};

// The permissions granted to the window "main": references "<manifest>:<identifier>".
std::vector<std::string> main_window_permissions();

// Every command the references allow (through sets, recursively), as one grant per
// reference and command for local pages in windows matching `window_pattern`.
Result<ResolvedPermissions> resolve_permissions(const PermissionManifests& manifests,
                                                const std::vector<std::string>& references,
                                                std::string_view window_pattern);

// The page a call comes from, as the shell classified it.
struct CallOrigin {
  bool local = true;
  std::string url;
};

class CommandAccess {
 public:
  CommandAccess(PermissionManifests manifests, ResolvedPermissions resolved)
      : manifests_(std::move(manifests)), resolved_(std::move(resolved)) {}

  // The grants that let this call through; empty when none does, or a denial matches.
  std::vector<const CommandGrant*> resolve_access(std::string_view command, std::string_view window,
                                                  std::string_view webview, const CallOrigin& origin) const;

  // The decision for one invoke: own commands from local pages pass unchecked, the
  // channel fetch always passes, anything else needs a grant.
  Status check(std::string_view command, std::string_view window, std::string_view webview,
               const CallOrigin& origin) const;

  const PermissionManifests& manifests() const { return manifests_; }
  const ResolvedPermissions& resolved() const { return resolved_; }

 private:
  PermissionManifests manifests_;
  ResolvedPermissions resolved_;
};

}  // namespace velmor::context
