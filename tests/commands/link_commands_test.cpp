/*
 * Tests linking a game to a folder under the workspace root stored in the "workspace_root"
 * setting: which roots and engine names are refused, how relinking keeps or resets the link's
 * times and synced hashes, and how listing and unlinking behave. set_root writes the setting
 * straight into the store, and link calls link_game_to_folder. root() is the "ws" folder under the
 * fixture directory, which exists only once a link has made a folder there.
 */
#include <filesystem>

#include "command_fixture.hpp"

namespace velmor::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::write_file;

class LinkCommandsTest : public CommandTest {
 protected:
  void set_root(const std::string& text) { ASSERT_TRUE(store().set_setting("workspace_root", text).ok()); }
  json link(const std::string& game, const std::string& name) {
    return value("link_game_to_folder", {{"gameId", game}, {"engineGameName", name}});
  }
  fs::path root() const { return dir_ / "ws"; }
};

// A missing setting is reported before a relative one. A relative root makes no folder relative to
// the working directory.
TEST_F(LinkCommandsTest, RootMustBeStoredAndAbsolute) {
  EXPECT_EQ(error("link_game_to_folder", {{"gameId", "1"}, {"engineGameName", "Game"}}),
            "Workspace root is not configured; call set_workspace_root first");
  set_root("games");
  EXPECT_EQ(error("link_game_to_folder", {{"gameId", "1"}, {"engineGameName", "Game"}}),
            "Stored workspace root games is not an absolute path; please reset it");
  EXPECT_FALSE(fs::exists("games/Game"));
}

// Names with a path separator are refused with no ": reason" suffix. The empty name, a trailing
// dot or space, CON and a colon each carry one. No link is stored and the root folder is not
// created.
TEST_F(LinkCommandsTest, EngineNamesThatCannotBeFoldersAreRefused) {
  set_root(root().string());
  struct Case {
    const char* name;
    bool with_reason;  // the refusal carries the segment's own text after ": "
  };
  const Case cases[] = {{"a/b", false}, {"a\\b", false}, {"", true}, {"Game.", true}, {"Game ", true},
                        {"CON", true},  {"a:b", true}};
  for (const auto& c : cases) {
    const std::string text = error("link_game_to_folder", {{"gameId", "1"}, {"engineGameName", c.name}});
    EXPECT_TRUE(text.starts_with("invalid game folder name ")) << c.name << ": " << text;
    EXPECT_EQ(text.find(": ") != std::string::npos, c.with_reason) << c.name << ": " << text;
  }
  EXPECT_TRUE(value("get_game_link", {{"gameId", "1"}}).is_null());
  EXPECT_FALSE(fs::exists(root()));
}

// Relinking with the same name returns created false and keeps created_at and the synced hashes.
// Linking under another name returns created true, keeps created_at, clears the synced hashes, and
// leaves the old folder and its files in place.
TEST_F(LinkCommandsTest, RelinkingKeepsTimesAndHashesUnlessTheFolderMoves) {
  set_root(root().string() + "/");  // a trailing separator works like none
  const json first = link("1", "Game");
  EXPECT_TRUE(first["created"].get<bool>());
  const json row = first["link"];
  // The returned link row must be exactly the stored link serialized through Json.
  EXPECT_EQ(row.dump(), json::parse(Json(*store().get_link("1").value()).dump()).dump());
  EXPECT_EQ(row["local_path"], (root() / "Game").string());
  EXPECT_TRUE(row["last_synced_at"].is_null());
  EXPECT_TRUE(fs::is_directory(root() / "Game"));
  // Key order of the web client's form.
  Answer raw = call("get_game_link", {{"gameId", "1"}});
  // Checks the raw text, since a parsed object would not show key order.
  EXPECT_TRUE(raw.text.starts_with("{\"game_id\":\"1\",\"engine_game_name\":\"Game\",\"local_path\":")) << raw.text;

  ASSERT_TRUE(store().put_synced_hash("1", "a.gd", std::string(64, 'a')).ok());
  const json again = link("1", "Game");
  EXPECT_FALSE(again["created"].get<bool>());
  EXPECT_EQ(again["link"]["created_at"], row["created_at"]);
  EXPECT_EQ(*store().count_synced_files("1"), 1);

  write_file(root() / "Game" / "keep.gd", "x");
  const json moved = link("1", "Other");
  EXPECT_TRUE(moved["created"].get<bool>());
  EXPECT_EQ(moved["link"]["engine_game_name"], "Other");
  EXPECT_EQ(moved["link"]["created_at"], row["created_at"]);
  EXPECT_EQ(*store().count_synced_files("1"), 0);
  EXPECT_TRUE(fs::exists(root() / "Game" / "keep.gd"));
}

// A plain file already holding the folder's name makes creation fail. The error names the path and
// appends the OS text, and no link is stored.
TEST_F(LinkCommandsTest, AFileWhereTheFolderGoesStoresNoLink) {
  set_root(root().string());
  write_file(root() / "Game", "not a folder");
  const std::string text = error("link_game_to_folder", {{"gameId", "1"}, {"engineGameName", "Game"}});
  EXPECT_TRUE(text.starts_with("Could not create mirror folder at " + (root() / "Game").string() + ": ")) << text;
  EXPECT_TRUE(text.ends_with(")")) << text;  // the OS text ends in its error code
  EXPECT_TRUE(value("get_game_link", {{"gameId", "1"}}).is_null());
}

TEST_F(LinkCommandsTest, ListsNewestFirstAndUnlinkLeavesTheFolder) {
  // With no links the list is an empty JSON array, not null.
  EXPECT_EQ(call("list_synced_games").text, "[]");
  set_root(root().string());
  link("1", "A");
  link("2", "B");
  json all = value("list_synced_games");
  ASSERT_EQ(all.size(), 2u);
  // created_at is compared as a string, and the two may be equal when both links land in the same
  // instant.
  EXPECT_GE(all[0]["created_at"].get<std::string>(), all[1]["created_at"].get<std::string>());

  ASSERT_TRUE(store().put_synced_hash("1", "a.gd", std::string(64, 'a')).ok());
  EXPECT_TRUE(value("unlink_game", {{"gameId", "1"}}).is_null());
  // Unlinking an id that was never linked also returns null.
  EXPECT_TRUE(value("unlink_game", {{"gameId", "never"}}).is_null());
  EXPECT_TRUE(value("get_game_link", {{"gameId", "1"}}).is_null());
  EXPECT_EQ(*store().count_synced_files("1"), 0);
  // Unlinking clears the synced hashes but keeps the mirror folder.
  EXPECT_TRUE(fs::is_directory(root() / "A"));
  all = value("list_synced_games");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["game_id"], "2");
}

}  // namespace
}  // namespace velmor::commands::testing
