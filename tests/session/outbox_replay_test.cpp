/*
 * Tests how outbox rows left in the store for game "42" are turned into messages and replayed over
 * one connection of an EditSequence. The fixture plays the session's send loop itself: it takes
 * steps from the connection, reads when told to, serializes each message, settles it as sent,
 * unsent or dropped, and answers it at once. Frames and attempts are recorded across drains, so a
 * later drain continues from the earlier ones. The tests check row-to-message mapping,
 * oldest-first order across batches, a failed send, unsendable rows and another game's rows.
 */
#include "sync/outbox_replay.hpp"
#include "sync/edit_sequence.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace velmor::sync {
namespace {

using store::Bytes;

class OutboxReplayTest : public ::testing::Test {
 protected:
  // On a failed enqueue the failure is recorded and -1 is returned, so a later id comparison fails
  // instead of the test crashing.
  std::int64_t enqueue(std::string op, std::string path, std::optional<std::string> encoding = std::nullopt,
                       std::optional<Bytes> blob = std::nullopt, std::optional<std::string> expected = std::nullopt) {
    auto id = store_->enqueue_outbox("42", op, path, encoding, blob, expected);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : -1;
  }
  // One connection's replay of the rows of earlier runs, with a sender that records every
  // frame and fails the one at `fail_at` (0-based), which ends the connection; the service
  // answers every frame it gets.
  std::uint64_t drain(std::optional<std::size_t> fail_at = std::nullopt) {
    using Kind = EditSequence::Connection::Next::Kind;
    // The connection lives only in this block: its replayed count is read before it is destroyed,
    // and run_chores is called only after that.
    std::uint64_t replayed = 0;
    {
      auto conn = edits_->connect(session_);
      while (conn->replaying()) {
        const auto next = conn->take();
        if (next.kind == Kind::read) {
          conn->read();
          continue;
        }
        // Any step other than a read or a send ends this connection's replay.
        if (next.kind != Kind::send) break;
        auto text = serialize_client_message(*next.message);
        // A message that cannot be serialized is settled as dropped, is not counted in attempts_,
        // and the loop moves on to the next row.
        if (!text) {
          log::warn("velmor::sync", "[sync] outbox serialize failed: " + text.error());
          conn->settle(Settled::dropped);
          continue;
        }
        // attempts_ counts serialized frames across every drain, so `fail_at` indexes that count:
        // drain(2) sends frames 0 and 1 and fails the third.
        const std::size_t index = attempts_++;
        // Settling unsent and breaking stands for the connection being lost mid-replay.
        if (fail_at && index == *fail_at) {
          conn->settle(Settled::unsent);
          break;
        }
        frames_.push_back(std::move(*text));
        // The request id of any message alternative that has one, else empty; it is answered right
        // after it is settled as sent.
        const std::string request_id = std::visit([](const auto& m) -> std::string {
          if constexpr (requires { m.request_id; }) return m.request_id;
          return {};
        }, *next.message);
        conn->settle(Settled::sent);
        conn->answered(request_id);
      }
      replayed = conn->replayed();
    }
    (void)edits_->run_chores();
    return replayed;
  }
  std::vector<store::OutboxRow> rows() { return *store_->read_outbox("42", -1); }
  // Each captured line counts once, however often `part` occurs in it.
  std::size_t lines_with(std::string_view part) {
    std::size_t n = 0;
    for (const auto& l : cap_.lines()) n += l.message.find(part) != std::string::npos;
    return n;
  }

  log::Capture cap_;
  std::shared_ptr<store::StateStore> store_ = *store::open_memory_store();
  std::shared_ptr<EditSequence> edits_ = std::make_shared<EditSequence>(store_, "42");
  // The attach is done once per fixture; its session id is what every drain connects with.
  std::uint64_t session_ = edits_->attach();
  std::vector<std::string> frames_;
  std::size_t attempts_ = 0;
};

// Op and encoding names are matched exactly: "BASE64" is treated as UTF-8, a missing encoding
// gives UTF-8, a missing blob gives empty content, and "Put", "DELETE" or "move" give no message.
// The request id is "outbox-" followed by the row id.
TEST(OutboxRowMessage, MapsRowsByOpAndEncoding) {
  struct Case {
    std::string op;
    std::optional<std::string> encoding;
    std::optional<Bytes> blob;
    std::optional<ClientMessage> expected;
  };
  // The expected text for bytes 00 FF read as UTF-8: 00 kept, FF replaced by U+FFFD.
  const std::string replaced("\0\xEF\xBF\xBD", 4);
  const std::vector<Case> cases = {
      {"put", "base64", Bytes{0x00, 0xFF}, PutFile{"outbox-9", "p", "AP8=", Encoding::Base64, "E"}},
      {"put", "base64", Bytes{'a'}, PutFile{"outbox-9", "p", "YQ==", Encoding::Base64, "E"}},
      {"put", "base64", Bytes{'a', 'b', 'c'}, PutFile{"outbox-9", "p", "YWJj", Encoding::Base64, "E"}},
      {"put", "base64", std::nullopt, PutFile{"outbox-9", "p", "", Encoding::Base64, "E"}},
      {"put", "utf-8", Bytes{0x00, 0xFF}, PutFile{"outbox-9", "p", replaced, Encoding::Utf8, "E"}},
      {"put", "BASE64", Bytes{'h', 0xC3, 0xA9}, PutFile{"outbox-9", "p", "h\xC3\xA9", Encoding::Utf8, "E"}},
      {"put", std::nullopt, std::nullopt, PutFile{"outbox-9", "p", "", Encoding::Utf8, "E"}},
      // A cut-off sequence is one replacement, the byte after it kept.
      {"put", "utf-8", Bytes{0xE2, 0x82, 'A', 0xC0, 0x80},
       PutFile{"outbox-9", "p", "\xEF\xBF\xBD" "A\xEF\xBF\xBD\xEF\xBF\xBD", Encoding::Utf8, "E"}},
      {"delete", "base64", Bytes{1}, DeleteFile{"outbox-9", "p", "E"}},
      {"Put", "utf-8", Bytes{}, std::nullopt},
      {"DELETE", std::nullopt, std::nullopt, std::nullopt},
      {"move", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + "/" + c.encoding.value_or("NULL"));
    store::OutboxRow row;
    row.id = 9;
    row.game_id = "42";
    row.op = c.op;
    row.path = "p";
    row.encoding = c.encoding;
    row.content_blob = c.blob;
    row.expected_hash = "E";
    EXPECT_EQ(outbox_row_message(row), c.expected);
    // Its text, made from the row's bytes, is the message's.
    const auto text = outbox_row_text(row, std::string(64, 'x'));
    // A row with no message has no text either.
    ASSERT_EQ(text.has_value(), c.expected.has_value());
    if (!c.expected) continue;
    ASSERT_TRUE(text->ok()) << text->error();
    EXPECT_EQ(**text, *serialize_client_message(*c.expected));
  }
  // A row with no expected hash maps to a delete without one.
  store::OutboxRow no_hash;
  no_hash.id = 3;
  no_hash.op = "delete";
  no_hash.path = "d";
  EXPECT_EQ(outbox_row_message(no_hash), (std::optional<ClientMessage>(DeleteFile{"outbox-3", "d", std::nullopt})));
}

// A batch is read at a time, and the next once it is sent: a connection sends them all.
TEST_F(OutboxReplayTest, ReplaysEveryRowOldestFirstInBatches) {
  std::vector<std::int64_t> ids;
  // 600 rows are more than one batch; the frames must still follow id order, and a delete with no
  // hash has no expected_hash field.
  for (int i = 0; i < 600; ++i) ids.push_back(enqueue("delete", "f" + std::to_string(i)));
  EXPECT_EQ(drain(), 600u);
  ASSERT_EQ(frames_.size(), 600u);
  for (std::size_t i = 0; i < 600; ++i) {
    ASSERT_EQ(frames_[i], R"({"type":"delete_file","request_id":"outbox-)" + std::to_string(ids[i]) +
                              R"(","path":"f)" + std::to_string(i) + R"("})");
  }
  EXPECT_TRUE(rows().empty());
}

TEST_F(OutboxReplayTest, FailedSendBumpsThatRowAndStops) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(enqueue("put", "f" + std::to_string(i), "utf-8", Bytes{'x'}));
  // Two frames are sent before the third attempt fails, so 2 are counted, 3 rows are left, and
  // only the failed row's attempts became 1.
  EXPECT_EQ(drain(2), 2u);
  EXPECT_EQ(frames_.size(), 2u);
  EXPECT_EQ(attempts_, 3u);
  auto left = rows();
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].id, ids[2]);
  EXPECT_EQ(left[0].attempts, 1);
  EXPECT_EQ(left[1].attempts, 0);
  EXPECT_EQ(left[2].attempts, 0);
  // The next connection starts with it.
  frames_.clear();
  EXPECT_EQ(drain(), 3u);
  ASSERT_EQ(frames_.size(), 3u);
  EXPECT_NE(frames_[0].find("outbox-" + std::to_string(ids[2])), std::string::npos);
  EXPECT_TRUE(rows().empty());
}

TEST_F(OutboxReplayTest, RowsThatCannotBeSentAreLoggedAndDeletedUncounted) {
  // "Put" is an unknown op and is logged; the non-UTF-8 path fails serialization; neither is
  // counted, and only the third row is sent.
  enqueue("Put", "a.txt", "utf-8", Bytes{'x'});
  enqueue("put", "bad\xFF.txt", "utf-8", Bytes{'x'});  // a path that is not UTF-8 cannot be written as JSON
  const auto good = enqueue("put", "c.bin", "base64", Bytes{0x00, 0xFF}, "H");
  EXPECT_EQ(drain(), 1u);
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0], R"({"type":"put_file","request_id":"outbox-)" + std::to_string(good) +
                            R"(","path":"c.bin","content":"AP8=","encoding":"base64","expected_hash":"H"})");
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(cap_.contains(log::Level::Warn, "[sync] unknown outbox op Put"));
  EXPECT_EQ(lines_with("[sync] outbox serialize failed: "), 1u);
}

TEST_F(OutboxReplayTest, EmptyOutboxSendsAndLogsNothing) {
  // This row belongs to game "7", so the session of "42" sends and logs nothing.
  store_->enqueue_outbox("7", "delete", "other-game", std::nullopt, std::nullopt, std::nullopt).value();
  EXPECT_EQ(drain(), 0u);
  EXPECT_EQ(attempts_, 0u);
  EXPECT_TRUE(cap_.lines().empty());
}

}  // namespace
}  // namespace velmor::sync
