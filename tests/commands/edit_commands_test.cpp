/*
 * Tests the push_local_edit and delete_local_file commands against linked game "1": which inputs
 * each one refuses and with what text, where an accepted edit goes, and what a deletion forgets.
 * With no session held, an accepted command writes the mirror and adds an outbox row. With a
 * session held by hold_session, the message waits on that session's queue instead. The helpers
 * build the command arguments and read back the outbox rows and the watcher's known hashes.
 */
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
using velmor::testing::write_file;

// Content of exactly this many bytes is accepted (PushWithoutASessionGoesToTheOutbox), and one
// byte more is refused as file_too_large.
constexpr std::size_t kLimit = 8388608;

class EditCommandsTest : public LinkedGameTest {
 protected:
  // The requestId is always "r1". Game and encoding default to the linked game and the one
  // encoding spelling the commands accept.
  static json push(const std::string& path, const std::string& content, const std::string& encoding = "utf-8",
                   const std::string& game = "1") {
    return {{"gameId", game}, {"requestId", "r1"}, {"path", path}, {"content", content}, {"encoding", encoding}};
  }
  // With no expected hash the argument is JSON null, and the delete row or message then carries no
  // expected hash.
  static json del(const std::string& path, json expected = nullptr) {
    return {{"gameId", "1"}, {"requestId", "d1"}, {"path", path}, {"expectedHash", expected}};
  }
  std::vector<store::OutboxRow> outbox() { return *store().read_outbox("1", -1); }
  // Blocks on the async lookup in the watcher manager's shared table. It is empty when no hash is
  // recorded for the path, which is what a delete leaves.
  std::optional<std::string> known(const std::string& path) {
    return runtime_.block_on(watcher::known_hash(*state_->watcherMgr->known_hashes, "1", path));
  }
};

// The order of the cases shows which check wins. Game "9" is not linked, yet the encoding and
// engine-owned file checks still answer first. Encoding names are case-sensitive, base64 is
// decoded only after the path checks pass, and the size check comes last.
TEST_F(EditCommandsTest, PushRefusalsInOrder) {
  struct Case {
    json args;
    std::string text;
  };
  const Case cases[] = {
      {push("a.gd", "x", "Base64", "9"), "encoding must be utf-8 or base64"},
      {push("a.gd", "x", "UTF-8", "9"), "encoding must be utf-8 or base64"},
      {push(".velmor_meta.json", "{}", "utf-8", "9"), ".velmor_meta.json is engine-owned (sync-readonly)"},
      {push("a.gd", "x", "utf-8", "9"), "Game 9 is not linked"},
      {push("a/CON.txt", "x"), ""},  // every refusal of the path is an error here
      {push("../a.gd", "x"), "traversal rejected"},
      {push("sub/a.gd", "Zg", "base64"), "invalid base64: Invalid padding"},
      {push("big/a.bin", std::string(kLimit + 1, 'a')), "file_too_large"},
  };
  // A file already at the oversized target shows that a refusal leaves it as it was and leaves no
  // temporary file beside it.
  write_file(mirror() / "big" / "a.bin", "old");
  for (const auto& c : cases) {
    const std::string text = error("push_local_edit", c.args);
    // An empty expected text checks only the prefix, because the reason after it is not fixed
    // here.
    if (c.text.empty())
      EXPECT_TRUE(text.starts_with("unsupported_name: ")) << text;
    else
      EXPECT_EQ(text, c.text) << c.args["path"];
  }
  // Parent folders are made before the content is decoded, and stay.
  EXPECT_TRUE(fs::is_directory(mirror() / "sub"));
  EXPECT_EQ(read_file(mirror() / "big" / "a.bin"), "old");
  EXPECT_FALSE(fs::exists(mirror() / "big" / "a.bin.sync.tmp"));
  EXPECT_TRUE(outbox().empty());
}

// ".godot/x.cfg" is written and queued like any other path.
TEST_F(EditCommandsTest, PushWithoutASessionGoesToTheOutbox) {
  // Protected paths are no refusal here.
  EXPECT_TRUE(value("push_local_edit", push(".godot/x.cfg", "a")).is_null());
  json big = push("at.bin", std::string(kLimit, 'b'));
  big["expectedHash"] = std::string(64, 'e');
  EXPECT_TRUE(value("push_local_edit", big).is_null());
  EXPECT_TRUE(value("push_local_edit", push("icon.png", "AP/+", "base64")).is_null());

  EXPECT_EQ(read_file(mirror() / ".godot" / "x.cfg"), "a");
  // The known hash is taken over the decoded bytes, not over the base64 text.
  EXPECT_EQ(known("icon.png"), mirror::sha256_hex(std::string("\0\xff\xfe", 3)));
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].op, "put");
  EXPECT_EQ(rows[0].encoding, "utf-8");
  EXPECT_FALSE(rows[0].expected_hash);
  EXPECT_EQ(rows[1].content_blob->size(), kLimit);
  EXPECT_EQ(rows[1].expected_hash, std::string(64, 'e'));
  EXPECT_EQ(rows[2].encoding, "base64");
  EXPECT_EQ(*rows[2].content_blob, (store::Bytes{0x00, 0xff, 0xfe}));
}

// The push writes a.gd and the delete removes it again. Both messages come off the session queue
// in call order, the delete carrying the given expected_hash, and no outbox row is made.
TEST_F(EditCommandsTest, WithASessionTheMessagesWaitOnItsQueue) {
  HeldSession session = hold_session("1", mirror());
  EXPECT_TRUE(value("push_local_edit", push("a.gd", "hello")).is_null());
  EXPECT_TRUE(value("delete_local_file", del("a.gd", std::string(64, 'f'))).is_null());
  EXPECT_FALSE(fs::exists(mirror() / "a.gd"));
  auto put = session.next();
  ASSERT_TRUE(put);
  EXPECT_EQ(*sync::serialize_client_message(*put),
            R"({"type":"put_file","request_id":"r1","path":"a.gd","content":"hello","encoding":"utf-8"})");
  auto gone = session.next();
  ASSERT_TRUE(gone);
  EXPECT_EQ(*sync::serialize_client_message(*gone),
            R"({"type":"delete_file","request_id":"d1","path":"a.gd","expected_hash":")" + std::string(64, 'f') +
                "\"}");
  EXPECT_TRUE(outbox().empty());
}

// a.gd exists on disk. b.gd exists only as a stored synced hash and a known hash, and deleting it
// still clears both and still queues a delete row.
TEST_F(EditCommandsTest, DeleteForgetsAndSendsAlsoForAMissingFile) {
  write_file(mirror() / "a.gd", "x");
  ASSERT_TRUE(store().put_synced_hash("1", "a.gd", std::string(64, 'a')).ok());
  ASSERT_TRUE(store().put_synced_hash("1", "b.gd", std::string(64, 'b')).ok());
  runtime_.block_on(watcher::record_known_hash(*state_->watcherMgr->known_hashes, "1", "b.gd", "h"));
  EXPECT_TRUE(value("delete_local_file", del("a.gd")).is_null());
  EXPECT_TRUE(value("delete_local_file", del("b.gd")).is_null());
  EXPECT_FALSE(fs::exists(mirror() / "a.gd"));
  EXPECT_FALSE(*store().get_synced_hash("1", "a.gd"));
  EXPECT_FALSE(*store().get_synced_hash("1", "b.gd"));
  EXPECT_FALSE(known("b.gd"));
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].op, "delete");
  EXPECT_EQ(rows[1].path, "b.gd");
  EXPECT_FALSE(rows[1].encoding);
  // A delete row carries no encoding and no content blob.
  EXPECT_FALSE(rows[1].content_blob);
  EXPECT_FALSE(rows[1].expected_hash);
}

// A directory fails with the OS error text. Traversal is refused both through ".." and through a
// folder link that leads outside the mirror, and the file outside is left untouched.
TEST_F(EditCommandsTest, DeleteRefusals) {
  fs::create_directories(mirror() / "dir");
  EXPECT_EQ(error("delete_local_file", del("dir")), "Is a directory (os error 21)");
  EXPECT_EQ(error("delete_local_file", del("../x")), "traversal rejected");
  EXPECT_TRUE(error("delete_local_file", del("CON")).starts_with("unsupported_name: "));

  const fs::path outside = dir_ / "outside";
  write_file(outside / "victim.gd", "keep");
  fs::create_directory_symlink(outside, mirror() / "linked");
  EXPECT_EQ(error("delete_local_file", del("linked/victim.gd")), "traversal rejected");
  EXPECT_EQ(read_file(outside / "victim.gd"), "keep");
  // A deletion whose removal was refused had its row committed first: the chores task
  // deletes it again.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls up to 20 s, because the chores task removes the row on its own schedule.
  while (!outbox().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(outbox().empty());
}

}  // namespace
}  // namespace velmor::commands::testing
