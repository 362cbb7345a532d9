/*
 * Tests the commands a sync pass uses to settle each file between the local mirror and the cloud.
 * mirror_file_action compares the local file, the last-synced hash and the cloud hash and names an
 * action. new_local_files lists local files the cloud lacks. delete_local_mirror_file removes
 * files the cloud deleted. All three read or write the store's synced hashes for game 1, and h is
 * a short name for the hex SHA-256 used throughout.
 */
#include <filesystem>

#include "command_fixture.hpp"
#include "log/log.hpp"
#include "mirror/hashing.hpp"
#include "watcher/known_hashes.hpp"

namespace velmor::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::read_file;
using velmor::testing::write_file;

std::string h(const std::string& s) { return mirror::sha256_hex(s); }

class PassCommandsTest : public LinkedGameTest {
 protected:
  std::optional<std::string> manifest(const std::string& path) { return *store().get_synced_hash("1", path); }
};

TEST_F(PassCommandsTest, ActionByLocalLastAndCloudHashes) {
  struct Case {
    const char* path;
    std::optional<std::string> local;  // none: no file
    std::optional<std::string> last;
    std::string cloud;
    std::string answer;
  };
  // No local file gives download, and local equal to cloud gives in_sync. Otherwise, a cloud hash
  // unchanged since the last sync gives upload, but only for a .gd file outside addons; every
  // other mix gives download. local_size is the local byte count, or null when no regular file
  // stands there.
  const Case cases[] = {
      {"none.gd", std::nullopt, std::nullopt, h("c"), R"({"action":"download","local_size":null})"},
      {"same.gd", "c", std::nullopt, h("c"), R"({"action":"in_sync","local_size":1})"},
      {"never.gd", "l", std::nullopt, h("c"), R"({"action":"download","local_size":1})"},
      {"cloud_changed.gd", "l", h("l"), h("c"), R"({"action":"download","local_size":1})"},
      {"local_changed.gd", "l2", h("c"), h("c"), R"({"action":"upload","local_size":2})"},
      {"local_changed.xyz", "l2", h("c"), h("c"), R"({"action":"download","local_size":2})"},
      {"both_changed.gd", "l2", h("l"), h("c"), R"({"action":"download","local_size":2})"},
      {"addons/tool.gd", "l2", h("c"), h("c"), R"({"action":"download","local_size":2})"},  // read-only
      {"a/CON.gd", std::nullopt, std::nullopt, h("c"), R"({"action":"download","local_size":null})"},
      {"aux.gd", std::nullopt, std::nullopt, h("c"), R"({"action":"download","local_size":null})"},
      {"folder.gd", std::nullopt, h("c"), h("c"), R"({"action":"download","local_size":null})"},
      {"../x.gd", std::nullopt, std::nullopt, h("c"), R"({"action":"download","local_size":null})"},
  };
  fs::create_directories(mirror() / "folder.gd" / "inner");  // a folder is no local file
  // A case writes a file and seeds a last-synced hash only when it has one, so none.gd and the
  // name cases have neither.
  for (const auto& c : cases) {
    if (c.local) write_file(mirror() / c.path, *c.local);
    if (c.last) {
      ASSERT_TRUE(store().put_synced_hash("1", c.path, *c.last).ok());
    }
    Answer a = call("mirror_file_action", {{"gameId", "1"}, {"path", c.path}, {"cloudHash", c.cloud}});
    EXPECT_TRUE(a.ok) << c.path << ": " << a.text;
    EXPECT_EQ(a.text, c.answer) << c.path;
  }
  // Found in step: recorded as known and as last synced.
  EXPECT_EQ(manifest("same.gd"), h("c"));
  EXPECT_EQ(runtime_.block_on(watcher::known_hash(*state_->watcherMgr->known_hashes, "1", "same.gd")), h("c"));
  // An unlinked game is an error, unlike every path case above, which all answered ok.
  EXPECT_EQ(error("mirror_file_action", {{"gameId", "9"}, {"path", "a.gd"}, {"cloudHash", "x"}}),
            "Game 9 is not linked");
}

TEST_F(PassCommandsTest, FirstPassAdoptsLaterPassesList) {
  write_file(mirror() / "a.gd", "a");
  write_file(mirror() / "b.gd", "b");
  write_file(mirror() / "cloud.gd", "c");
  // cloud.gd exists locally but is listed in cloudPaths, so it is neither adopted nor listed.
  const json args = {{"gameId", "1"}, {"cloudPaths", json::array({"cloud.gd"})}};
  // With no synced hash recorded yet this is the first pass: every other local file is taken as
  // synced and nothing is listed.
  EXPECT_EQ(call("new_local_files", args).text, "[]");
  EXPECT_EQ(manifest("a.gd"), h("a"));
  EXPECT_EQ(manifest("b.gd"), h("b"));
  EXPECT_FALSE(manifest("cloud.gd"));

  write_file(mirror() / "new.gd", "new");
  // The manifest now has entries, so a new file is listed with its byte size but not recorded.
  EXPECT_EQ(call("new_local_files", args).text, R"([{"path":"new.gd","size":3}])");
  EXPECT_FALSE(manifest("new.gd"));
  // cloudPaths must be an array of strings; the error names the argument, the command and the type
  // found.
  EXPECT_EQ(error("new_local_files", {{"gameId", "1"}, {"cloudPaths", json::array({1})}}),
            "invalid args `cloudPaths` for command `new_local_files`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(error("new_local_files", {{"gameId", "1"}, {"cloudPaths", "a.gd"}}),
            "invalid args `cloudPaths` for command `new_local_files`: invalid type: string \"a.gd\", expected a "
            "sequence");
}

TEST_F(PassCommandsTest, ListIsCappedWithAWarning) {
  // One recorded hash is enough to make this a later pass, so files get listed instead of adopted.
  ASSERT_TRUE(store().put_synced_hash("1", "synced.gd", h("s")).ok());  // not the first pass
  // Adding 10000 keeps every number five digits long, so text order matches number order and
  // f10000 comes first.
  for (int i = 0; i < 2001; ++i) write_file(mirror() / ("f" + std::to_string(10000 + i) + ".gd"), "x");
  log::Capture logs;
  const json listed = value("new_local_files", {{"gameId", "1"}, {"cloudPaths", json::array()}});
  // 2001 new files yield exactly 2000 entries plus the warning.
  EXPECT_EQ(listed.size(), 2000u);
  EXPECT_EQ(listed[0]["path"], "f10000.gd");
  EXPECT_TRUE(logs.contains(log::Level::Warn,
                            "[mirror] more than 2000 new local files in game=1; the rest wait for the next open"));
}

TEST_F(PassCommandsTest, CloudDeletionKeepsUnsyncedEditsAside) {
  log::Capture logs;
  // The protected-path check runs before the link check, so the unlinked game 9 gets a null answer
  // with a warning instead of an error.
  EXPECT_TRUE(value("delete_local_mirror_file", {{"gameId", "9"}, {"path", ".godot/x"}}).is_null());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "[mirror] refusing protected-path delete: .godot/x"));
  // An unsupported name is passed over quietly with a null answer.
  EXPECT_TRUE(value("delete_local_mirror_file", {{"gameId", "1"}, {"path", "a/CON.gd"}}).is_null());
  EXPECT_EQ(error("delete_local_mirror_file", {{"gameId", "1"}, {"path", "../x"}}), "traversal rejected");

  write_file(mirror() / "synced.gd", "s");
  write_file(mirror() / "edited.gd", "e");
  ASSERT_TRUE(store().put_synced_hash("1", "synced.gd", h("s")).ok());
  ASSERT_TRUE(store().put_synced_hash("1", "edited.gd", h("old")).ok());
  // synced.gd matches its hash and is simply deleted; edited.gd differs and is copied aside first;
  // the missing gone.gd still answers null.
  for (const char* p : {"synced.gd", "edited.gd", "gone.gd"})
    EXPECT_TRUE(value("delete_local_mirror_file", {{"gameId", "1"}, {"path", p}}).is_null()) << p;
  EXPECT_FALSE(fs::exists(mirror() / "synced.gd"));
  EXPECT_FALSE(fs::exists(mirror() / "edited.gd"));
  // Deleting also drops the edited file's synced hash.
  EXPECT_FALSE(manifest("edited.gd"));
  auto kept = events_->named("sync://kept_local_copy");
  ASSERT_EQ(kept.size(), 1u);
  const json body = json::parse(kept[0].payload);
  EXPECT_EQ(body["payload"]["path"], "edited.gd");
  EXPECT_EQ(read_file(mirror() / body["payload"]["copy_path"].get<std::string>()), "e");

  fs::create_directories(mirror() / "dir.gd");
  // A folder at the path is an OS error, not a silent skip.
  EXPECT_EQ(error("delete_local_mirror_file", {{"gameId", "1"}, {"path", "dir.gd"}}), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace velmor::commands::testing
