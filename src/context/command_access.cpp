/*
 * Turns permission references into per-command grant lists and decides, for each invoke, whether a
 * grant lets the call through. resolve_permissions walks each reference through the manifests with
 * a fresh Resolver, expanding sets recursively. Each entry it reaches files its commands under a
 * "plugin:<name>|<command>" key in the allowed or denied map. CommandAccess keeps those maps, and
 * check asks resolve_access, where any denial that matches wins over every allowance.
 */
#include "context/command_access.hpp"

#include <set>

namespace velmor::context {

bool GlobPattern::matches(std::string_view s) const {
  const std::string_view p = text_;
  // Greedy matching with one backtrack point: star is the last '*' seen and back is the subject
  // position it has absorbed up to, so on a mismatch the star swallows one more character. For
  // "ma*n" against "main" the '*' first takes nothing, 'n' fails on 'i', then it takes "i" and 'n'
  // matches.
  size_t pi = 0, si = 0, star = std::string_view::npos, back = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && p[pi] == s[si]))) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      back = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++back;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::vector<std::string> main_window_permissions() {
  // The event group and three window and updater commands are named twice: once through
  // the defaults and once on their own, which gives their keys a second grant.
  return {"core:default",
          "core:event:default",
          "core:window:allow-set-fullscreen",
          "core:window:allow-is-fullscreen",
          "deep-link:default",
          "process:default",
          "shell:default",
          "updater:default",
          "updater:allow-check",
          "updater:allow-download-and-install"};
}

namespace {

std::string plugin_name(std::string_view manifest_key) {
  constexpr std::string_view core = "core:";
  // Core manifests share a plug-in name without the prefix: "core:window" gives "window".
  if (manifest_key.substr(0, core.size()) == core) return std::string(manifest_key.substr(core.size()));
  return std::string(manifest_key);
}

struct Resolver {
  const PermissionManifests& manifests;
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<std::pair<std::string, const PermissionEntry*>> found;

  Status add(const std::string& manifest_key, const std::string& id, int depth) {
    // The depth bound stops runaway nesting. A pair already seen within one reference returns
    // success at once, which also breaks cycles.
    if (depth > 16) return err("permission sets nest too deep at " + manifest_key + ":" + id);
    if (!seen.emplace(manifest_key, id).second) return {};
    auto m = manifests.find(manifest_key);
    if (m == manifests.end()) return err("unknown permission manifest " + manifest_key);
    const PermissionSet* set = nullptr;
    // Sets are looked up before single permissions, so a set and a permission that share an id
    // resolve to the set.
    if (id == "default") {
      set = &m->second.default_set;
    } else if (auto s = m->second.permission_sets.find(id); s != m->second.permission_sets.end()) {
      set = &s->second;
    }
    if (set != nullptr) {
      for (const std::string& member : set->members) {
        Status st = add_reference(member, manifest_key, depth + 1);
        if (!st) return st;
      }
      return {};
    }
    auto p = m->second.permissions.find(id);
    if (p == m->second.permissions.end()) return err("unknown permission " + manifest_key + ":" + id);
    found.emplace_back(manifest_key, &p->second);
    return {};
  }

  // "<manifest>:<id>" names another manifest; a bare id one of `within`.
  Status add_reference(const std::string& ref, const std::string& within, int depth) {
    // The split is at the last colon, so "core:path:default" names manifest "core:path" and id
    // "default".
    const size_t colon = ref.rfind(':');
    if (colon == std::string::npos) return add(within, ref, depth);
    return add(ref.substr(0, colon), ref.substr(colon + 1), depth);
  }
};

}  // namespace

Result<ResolvedPermissions> resolve_permissions(const PermissionManifests& manifests,
                                                const std::vector<std::string>& references,
                                                std::string_view window_pattern) {
  ResolvedPermissions out;
  // Scope ids count from 1 across all references of this call, so each id is unique within the
  // result.
  uint64_t next_scope = 1;
  for (const std::string& ref : references) {
    if (ref.find(':') == std::string::npos) return err("permission reference without a manifest: " + ref);
    // A fresh resolver for each reference, so duplicates collapse only within one reference and
    // never across references.
    Resolver r{manifests, {}, {}};
    Status st = r.add_reference(ref, "", 0);
    if (!st) return std::move(st).take_error();
    for (const auto& [manifest_key, entry] : r.found) {
      CommandGrant grant;
      grant.windows.emplace_back(std::string(window_pattern));
      const bool scoped = entry->scope_allow || entry->scope_deny;
      if (scoped) {
        Scope scope{entry->scope_allow.value_or(std::vector<nlohmann::json>{}),
                    entry->scope_deny.value_or(std::vector<nlohmann::json>{})};
        // A scope with no commands applies to the whole plug-in; for example, "allow-default-urls"
        // of "opener" lands in global_scopes["opener"]. Otherwise the command grants carry the id
        // of their scope.
        if (entry->commands_allowed.empty() && entry->commands_denied.empty()) {
          out.global_scopes[plugin_name(manifest_key)].push_back(std::move(scope));
        } else {
          grant.scope_id = next_scope;
          out.command_scopes.emplace(next_scope++, std::move(scope));
        }
      }
      const std::string prefix = "plugin:" + plugin_name(manifest_key) + "|";
      for (const std::string& c : entry->commands_allowed) out.allowed[prefix + c].push_back(grant);
      for (const std::string& c : entry->commands_denied) out.denied[prefix + c].push_back(grant);
    }
  }
  return out;
}

namespace {

bool origin_matches(const CommandGrant& g, const CallOrigin& origin) {
  if (g.origin == CommandGrant::Origin::Local) return origin.local;
  return !origin.local && g.remote_url && g.remote_url->matches(origin.url);
}

bool label_matches(const CommandGrant& g, std::string_view window, std::string_view webview) {
  for (const GlobPattern& p : g.windows)
    if (p.matches(window)) return true;
  for (const GlobPattern& p : g.webviews)
    if (p.matches(webview)) return true;
  return false;
}

}  // namespace

std::vector<const CommandGrant*> CommandAccess::resolve_access(std::string_view command, std::string_view window,
                                                               std::string_view webview,
                                                               const CallOrigin& origin) const {
  std::vector<const CommandGrant*> out;
  const std::string key(command);
  // Denials match on origin alone, not on window or webview labels, so one denial blocks the
  // command in every window for that kind of page.
  if (auto d = resolved_.denied.find(key); d != resolved_.denied.end())
    for (const CommandGrant& g : d->second)
      if (origin_matches(g, origin)) return out;
  auto a = resolved_.allowed.find(key);
  if (a == resolved_.allowed.end()) return out;
  for (const CommandGrant& g : a->second)
    if (origin_matches(g, origin) && label_matches(g, window, webview)) out.push_back(&g);
  return out;
}

Status CommandAccess::check(std::string_view command, std::string_view window, std::string_view webview,
                            const CallOrigin& origin) const {
  const bool plugin_call = command.substr(0, 7) == "plugin:";
  // Commands without the plugin prefix pass for local pages while own_commands_checked stays
  // false, and resolve_permissions never sets it.
  if (!plugin_call && origin.local && !resolved_.own_commands_checked) return {};
  if (command == kChannelFetchCommand) return {};
  if (!resolve_access(command, window, webview, origin).empty()) return {};
  return err("Command " + std::string(command) + " not allowed by ACL");
}

}  // namespace velmor::context
