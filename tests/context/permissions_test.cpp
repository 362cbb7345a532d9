#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "context/permission_manifests.hpp"
#include "support/temp_dir.hpp"

namespace velmor::context {
namespace {

std::vector<std::string> data_lines(const std::string& name) {
  std::istringstream in(velmor::testing::read_file(std::string(VELMOR_TEST_DATA_DIR) + "/" + name));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

std::string command_of(std::string_view suffix) {
  std::string c(suffix);
  for (char& ch : c)
    if (ch == '-') ch = '_';
  return c;
}

TEST(Manifests, KeysCountsAndDefaultSets) {
  const PermissionManifests m = permission_manifests();
  const auto rows = data_lines("context_manifests.txt");
  ASSERT_EQ(rows.size(), 19u);
  ASSERT_EQ(m.size(), 19u);
  size_t permissions = 0, sets = 0;
  auto it = m.begin();
  for (const std::string& row : rows) {
    std::istringstream in(row);
    std::string key, members;
    size_t count = 0;
    in >> key >> count >> members;
    ASSERT_NE(it, m.end());
    EXPECT_EQ(it->first, key) << "manifests are in byte order of key";
    const PermissionManifest& man = it->second;
    EXPECT_EQ(man.permissions.size(), count) << key;
    EXPECT_EQ(man.default_set.identifier, "default");
    EXPECT_EQ(man.default_set.description, "");
    EXPECT_EQ(man.default_set.members, split(members, ',')) << key;
    EXPECT_FALSE(man.global_scope_schema.has_value());
    if (key != "fs") {
      EXPECT_TRUE(man.permission_sets.empty()) << key;
    }
    for (const auto& [id, p] : man.permissions) {
      EXPECT_EQ(p.identifier, id);
      EXPECT_FALSE(p.description.has_value());
      EXPECT_FALSE(p.version.has_value());
    }
    // Every default-set member names something of its manifest (or, for "core", a
    // default set of another).
    for (const std::string& member : man.default_set.members) {
      if (key == "core") {
        EXPECT_TRUE(m.contains(member.substr(0, member.rfind(':')))) << member;
      } else {
        EXPECT_TRUE(man.permissions.contains(member) || man.permission_sets.contains(member)) << key << " " << member;
      }
    }
    permissions += man.permissions.size();
    sets += man.permission_sets.size();
    ++it;
  }
  EXPECT_EQ(permissions, 553u);
  EXPECT_EQ(sets, 155u);
}

TEST(Manifests, FsSetsAndScopes) {
  const PermissionManifest fs = permission_manifests().at("fs");
  // Every set member is a permission or a set of the manifest.
  for (const auto& [id, set] : fs.permission_sets)
    for (const std::string& member : set.members)
      EXPECT_TRUE(fs.permissions.contains(member) || fs.permission_sets.contains(member)) << id << " " << member;
  EXPECT_EQ(fs.permission_sets.at("allow-home-read-recursive").members,
            (std::vector<std::string>{"read-all", "scope-home-recursive"}));
  EXPECT_EQ(fs.permission_sets.at("write-files").members.size(), 9u);
  const auto& app_index = *fs.permissions.at("scope-app-index").scope_allow;
  ASSERT_EQ(app_index.size(), 5u);
  EXPECT_EQ(app_index[0], (nlohmann::json{{"path", "$APPCONFIG"}}));
  EXPECT_EQ(*fs.permissions.at("scope-temp-recursive").scope_allow,
            (std::vector<nlohmann::json>{{{"path", "$TEMP"}}, {{"path", "$TEMP/**"}}}));
  EXPECT_EQ(*fs.permissions.at("deny-webview-data-windows").platforms, std::vector<uint8_t>{kPlatformWindows});
  EXPECT_EQ(*fs.permissions.at("deny-webview-data-linux").platforms, std::vector<uint8_t>{kPlatformLinux});
  EXPECT_EQ(fs.permissions.at("deny-webview-data-linux").scope_deny->size(), 9u);
  const PermissionManifests all = permission_manifests();
  const auto& urls = *all.at("opener").permissions.at("allow-default-urls").scope_allow;
  EXPECT_EQ(urls, (std::vector<nlohmann::json>{
                      {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}));
}

TEST(Manifests, NameNoneOfTheProgramsOwnCommands) {
  const auto own = data_lines("context_own_commands.txt");
  ASSERT_EQ(own.size(), 27u);
  std::set<std::string> texts;
  for (const auto& [key, man] : permission_manifests()) {
    texts.insert(key);
    for (const auto& [id, p] : man.permissions) {
      texts.insert(id);
      texts.insert(p.commands_allowed.begin(), p.commands_allowed.end());
      texts.insert(p.commands_denied.begin(), p.commands_denied.end());
    }
    for (const auto& [id, s] : man.permission_sets) {
      texts.insert(id);
      texts.insert(s.members.begin(), s.members.end());
    }
  }
  for (const std::string& c : own) {
    for (const std::string& t : texts) {
      EXPECT_EQ(t.find(c), std::string::npos) << c << " in " << t;
      std::string d = c;
      for (char& ch : d)
        if (ch == '_') ch = '-';
      EXPECT_EQ(t.find(d), std::string::npos) << d << " in " << t;
    }
  }
}

TEST(Manifests, IdentifierRuleHoldsOutsideTheListedExceptions) {
  std::set<std::pair<std::string, std::string>> exceptions;
  for (const std::string& row : data_lines("context_identifier_exceptions.txt")) {
    const auto parts = split(row, ' ');
    exceptions.emplace(parts[0], parts[1]);
  }
  auto excepted = [&](const std::string& key, const std::string& id) {
    if (exceptions.contains({key, id})) return true;
    return key == "fs" && exceptions.contains({key, "scope-*"}) && id.starts_with("scope-");
  };
  for (const auto& [key, man] : permission_manifests()) {
    std::set<std::string> commands;
    for (const auto& [id, p] : man.permissions) {
      if (excepted(key, id)) continue;
      if (id.starts_with("allow-")) {
        ASSERT_EQ(p.commands_allowed.size(), 1u) << key << " " << id;
        EXPECT_EQ(p.commands_allowed[0], command_of(id.substr(6))) << key << " " << id;
        EXPECT_TRUE(p.commands_denied.empty());
        commands.insert(p.commands_allowed[0]);
      } else if (id.starts_with("deny-")) {
        ASSERT_EQ(p.commands_denied.size(), 1u) << key << " " << id;
        EXPECT_EQ(p.commands_denied[0], command_of(id.substr(5))) << key << " " << id;
        EXPECT_TRUE(p.commands_allowed.empty());
      } else {
        ADD_FAILURE() << key << " " << id << " follows no rule and is not listed";
      }
    }
    // The pair exists for every command.
    for (const std::string& c : commands) {
      std::string d = c;
      for (char& ch : d)
        if (ch == '_') ch = '-';
      EXPECT_TRUE(man.permissions.contains("deny-" + d)) << key << " " << c;
    }
  }
  const auto m = permission_manifests();
  EXPECT_EQ(m.at("fs").permissions.at("allow-write-file").commands_allowed,
            (std::vector<std::string>{"write_file", "open", "write"}));
  EXPECT_EQ(m.at("dialog").permissions.at("deny-confirm").commands_denied, std::vector<std::string>{"message"});
  EXPECT_TRUE(m.at("opener").permissions.at("allow-default-urls").commands_allowed.empty());
}

}  // namespace
}  // namespace velmor::context
