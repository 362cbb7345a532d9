// A path the peer spells with "." or empty segments names the same file as its plain
// form: the file, its manifest row and its known hash agree, so the next pass neither
// offers the file as new nor takes the program's own write for a local edit. Events and
// messages keep the peer's spelling.
#include <filesystem>

#include "command_fixture.hpp"
#include "mirror/hashing.hpp"
#include "sync/protocol.hpp"
#include "watcher/known_hashes.hpp"

namespace velmor::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::read_file;

class DotSegmentsTest : public LinkedGameTest {
 protected:
  std::optional<std::string> known(const std::string& path) {
    return runtime_.block_on(watcher::known_hash(*state_->watcherMgr->known_hashes, "1", path));
  }
  std::optional<std::string> manifest(const std::string& path) { return *store().get_synced_hash("1", path); }
  json next_pass() {
    // The cloud lists the file as the server spelled it.
    return value("new_local_files", {{"gameId", "1"}, {"cloudPaths", json::array({"a/./b.gd"})}});
  }
};

TEST_F(DotSegmentsTest, AServerWriteIsRecordedUnderThePathItWasWrittenAt) {
  // A row for another file, so the pass below is not a first pass that adopts everything.
  ASSERT_TRUE(store().put_synced_hash("1", "other.gd", std::string(64, 'o')).ok());
  const std::string hash = mirror::sha256_hex("extends Node\n");
  for (const char* spelled : {"a/./b.gd", "a//b.gd", "./a/b.gd"}) {
    SCOPED_TRACE(spelled);
    const json write = {{"gameId", "1"},           {"path", spelled},      {"content", "extends Node\n"},
                        {"encoding", "utf-8"},     {"contentHash", hash}};
    const json outcome = value("write_local_mirror_file", write);
    EXPECT_TRUE(outcome["skipped_reason"].is_null() || outcome["skipped_reason"] == "hash_match") << outcome;
    EXPECT_EQ(read_file(mirror() / "a" / "b.gd"), "extends Node\n");
    EXPECT_EQ(manifest("a/b.gd"), hash);
    EXPECT_EQ(known("a/b.gd"), hash);
    EXPECT_FALSE(manifest(spelled));
    EXPECT_EQ(next_pass(), json::array());
    EXPECT_EQ(value("mirror_file_action", {{"gameId", "1"}, {"path", spelled}, {"cloudHash", hash}})["action"],
              "in_sync");
  }
  // The web client deletes the file by the server's spelling: the row and the known hash go.
  EXPECT_TRUE(value("delete_local_mirror_file", {{"gameId", "1"}, {"path", "a/./b.gd"}}).is_null());
  EXPECT_FALSE(fs::exists(mirror() / "a" / "b.gd"));
  EXPECT_FALSE(manifest("a/b.gd"));
  EXPECT_FALSE(known("a/b.gd"));
}

TEST_F(DotSegmentsTest, LocalEditsAndDeletionsRecordThePlainPathAndSendThePeersText) {
  HeldSession session = hold_session("1", mirror());
  ASSERT_TRUE(store().put_synced_hash("1", "c/d.gd", std::string(64, 'c')).ok());
  EXPECT_TRUE(value("push_local_edit", {{"gameId", "1"}, {"requestId", "r1"}, {"path", "c/./d.gd"},
                                        {"content", "hello"}, {"encoding", "utf-8"}})
                  .is_null());
  EXPECT_EQ(read_file(mirror() / "c" / "d.gd"), "hello");
  // The watcher knows the program's own write by the name it reports.
  EXPECT_EQ(known("c/d.gd"), mirror::sha256_hex("hello"));
  EXPECT_FALSE(known("c/./d.gd"));
  auto put = session.next();
  ASSERT_TRUE(put);
  EXPECT_EQ(std::get<sync::PutFile>(*put).path, "c/./d.gd");

  EXPECT_TRUE(value("delete_local_file", {{"gameId", "1"}, {"requestId", "d1"}, {"path", "c//d.gd"}}).is_null());
  EXPECT_FALSE(fs::exists(mirror() / "c" / "d.gd"));
  EXPECT_FALSE(manifest("c/d.gd"));
  EXPECT_FALSE(known("c/d.gd"));
  auto gone = session.next();
  ASSERT_TRUE(gone);
  EXPECT_EQ(std::get<sync::DeleteFile>(*gone).path, "c//d.gd");
  // No row is left behind to pass the deleted file for one still in step.
  EXPECT_EQ(*store().count_synced_files("1"), 0);
}

}  // namespace
}  // namespace velmor::commands::testing
