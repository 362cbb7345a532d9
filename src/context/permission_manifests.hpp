#pragma once
// The permission manifests of the shell's command groups and plug-ins: which command
// each permission allows or denies, with which scope, and what each group grants by
// default. The command access of the main window is resolved from their default sets.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmor::context {

inline constexpr uint8_t kPlatformWindows = 1;
inline constexpr uint8_t kPlatformLinux = 2;

struct PermissionEntry {
  std::string identifier{};
  std::vector<std::string> commands_allowed{};
  std::vector<std::string> commands_denied{};
  std::optional<std::string> description{};
  std::optional<std::vector<nlohmann::json>> scope_allow{};
  std::optional<std::vector<nlohmann::json>> scope_deny{};
  std::optional<std::vector<uint8_t>> platforms{};  // absent: every platform
  std::optional<uint64_t> version{};
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Permission or set identifiers of the same manifest; "core" names other manifests'
  // sets in full ("core:path:default").
  std::vector<std::string> members;
};

struct PermissionManifest {
  PermissionSet default_set;
  std::map<std::string, PermissionEntry> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<nlohmann::json> global_scope_schema;
};

// Keyed by manifest key: "core", "core:app", ..., "deep-link", ..., "window-state".
using PermissionManifests = std::map<std::string, PermissionManifest>;

PermissionManifests permission_manifests();

}  // namespace velmor::context
