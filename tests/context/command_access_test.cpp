#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "context/command_access.hpp"
#include "support/temp_dir.hpp"

namespace velmor::context {
namespace {

CommandAccess main_access() {
  PermissionManifests m = permission_manifests();
  auto r = resolve_permissions(m, main_window_permissions(), "main");
  EXPECT_TRUE(r.ok());
  return CommandAccess(std::move(m), std::move(r).value());
}

TEST(Resolve, DefaultSetsGiveTheTypedKeysAndGrants) {
  std::map<std::string, size_t> typed;
  std::istringstream in(velmor::testing::read_file(std::string(VELMOR_TEST_DATA_DIR) + "/context_allowed_keys.txt"));
  for (std::string key; in >> key;) in >> typed[key];
  ASSERT_EQ(typed.size(), 101u);

  const CommandAccess access = main_access();
  const ResolvedPermissions& r = access.resolved();
  std::map<std::string, size_t> got;
  size_t grants = 0;
  for (const auto& [key, list] : r.allowed) {
    got[key] = list.size();
    grants += list.size();
    for (const CommandGrant& g : list) {
      EXPECT_EQ(g.origin, CommandGrant::Origin::Local) << key;
      EXPECT_EQ(g.windows, std::vector<GlobPattern>{GlobPattern("main")}) << key;
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_FALSE(g.scope_id.has_value());
    }
  }
  EXPECT_EQ(got, typed);
  EXPECT_EQ(grants, 108u);
  EXPECT_TRUE(r.denied.empty());
  EXPECT_TRUE(r.command_scopes.empty());
  EXPECT_TRUE(r.global_scopes.empty());
  EXPECT_FALSE(r.own_commands_checked);
}

TEST(Resolve, UnknownReferencesFail) {
  const PermissionManifests m = permission_manifests();
  EXPECT_FALSE(resolve_permissions(m, {"core:window:allow-fly"}, "main").ok());
  EXPECT_FALSE(resolve_permissions(m, {"clipboard:default"}, "main").ok());
  EXPECT_FALSE(resolve_permissions(m, {"default"}, "main").ok());
}

TEST(Resolve, ScopedPermissionsBecomeScopes) {
  // Not granted to "main", but a scope must never be lost silently if it ever is.
  const PermissionManifests m = permission_manifests();
  auto r = resolve_permissions(m, {"opener:allow-default-urls", "fs:allow-temp-read"}, "main");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->global_scopes.at("opener").size(), 1u);
  EXPECT_EQ(r->global_scopes.at("opener")[0].allow.size(), 4u);
  ASSERT_TRUE(r->allowed.contains("plugin:fs|read_file"));
  EXPECT_TRUE(r->global_scopes.contains("fs"));
}

TEST(Glob, Patterns) {
  EXPECT_TRUE(GlobPattern("main").matches("main"));
  EXPECT_FALSE(GlobPattern("main").matches("main2"));
  EXPECT_FALSE(GlobPattern("main").matches("Main"));
  EXPECT_TRUE(GlobPattern("ma*").matches("main"));
  EXPECT_TRUE(GlobPattern("m?in").matches("main"));
  EXPECT_TRUE(GlobPattern("*").matches(""));
  EXPECT_FALSE(GlobPattern("a*b").matches("acbd"));
}

TEST(CommandAccess, DecisionTable) {
  const CommandAccess access = main_access();
  const CallOrigin local{true, "https://velmor-app.localhost/index.html"};
  const CallOrigin remote{false, "https://example.com/page"};
  const CallOrigin remote_http{false, "http://localhost:3000/"};
  struct Row {
    const char* command;
    const char* window;
    CallOrigin origin;
    bool allowed;
  };
  const Row rows[] = {
      {"plugin:app|version", "main", local, true},
      {"plugin:window|set_fullscreen", "main", local, true},
      {"plugin:window|title", "main", local, true},
      {"plugin:event|emit", "main", local, true},
      {"plugin:event|listen", "main", local, true},
      {"plugin:deep-link|get_current", "main", local, true},
      {"plugin:shell|open", "main", local, true},
      {"plugin:process|restart", "main", local, true},
      {"plugin:resources|close", "main", local, true},
      {"plugin:updater|download_and_install", "main", local, true},
      {"plugin:window|set_size", "main", local, false},
      {"plugin:window|close", "main", local, false},
      {"plugin:fs|read_file", "main", local, false},
      {"plugin:dialog|open", "main", local, false},
      {"plugin:notification|notify", "main", local, false},
      {"plugin:opener|open_url", "main", local, false},
      {"plugin:window-state|save_window_state", "main", local, false},
      {"plugin:deep-link|register", "main", local, false},
      {"plugin:WINDOW|title", "main", local, false},
      {"plugin:window|Title", "main", local, false},
      {"Plugin:window|title", "main", local, true},  // not "plugin:": an own name, the dispatcher refuses it
      {"plugin:window|title ", "main", local, false},
      {"plugin:window|title", "settings", local, false},
      {"plugin:window|title", "Main", local, false},
      {"plugin:window|title", "main", remote, false},
      {"plugin:app|version", "main", remote_http, false},
      {"start_sync", "main", local, true},
      {"default_workspace_root", "other", local, true},
      {"start_sync", "main", remote, false},
      {"no_such_command", "main", local, true},  // goes on to the dispatcher, which refuses it
      {"plugin:__SHELL_CHANNEL__|fetch", "main", remote, true},
      {"plugin:__SHELL_CHANNEL__|fetch", "other", local, true},
  };
  for (const Row& row : rows) {
    const Status s = access.check(row.command, row.window, row.window, row.origin);
    EXPECT_EQ(s.ok(), row.allowed) << row.command << " from " << row.window << " " << row.origin.url;
    if (!s.ok()) {
      EXPECT_EQ(s.error(), std::string("Command ") + row.command + " not allowed by ACL");
    }
  }
}

TEST(CommandAccess, OneOfTwoGrantsIsEnough) {
  PermissionManifests m = permission_manifests();
  auto r = resolve_permissions(m, main_window_permissions(), "main");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->allowed.at("plugin:event|emit").size(), 2u);
  r->allowed.at("plugin:event|emit").pop_back();
  const CommandAccess access(std::move(m), std::move(r).value());
  EXPECT_TRUE(access.check("plugin:event|emit", "main", "main", {true, ""}).ok());
  EXPECT_EQ(access.resolve_access("plugin:event|emit", "main", "main", {true, ""}).size(), 1u);
}

TEST(CommandAccess, DenialAndCheckedOwnCommands) {
  PermissionManifests m = permission_manifests();
  auto r = resolve_permissions(m, {"core:window:default", "core:window:deny-title"}, "main");
  ASSERT_TRUE(r.ok());
  r->own_commands_checked = true;
  const CommandAccess access(std::move(m), std::move(r).value());
  EXPECT_FALSE(access.check("plugin:window|title", "main", "main", {true, ""}).ok());
  EXPECT_TRUE(access.check("plugin:window|is_focused", "main", "main", {true, ""}).ok());
  EXPECT_EQ(access.check("start_sync", "main", "main", {true, ""}).error(), "Command start_sync not allowed by ACL");
}

}  // namespace
}  // namespace velmor::context
