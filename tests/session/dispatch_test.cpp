#include "sync/dispatch.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "recording_event_sink.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace velmor::sync {
namespace {

// Records, with every event, the link's last_synced_at and the manifest hash of "a.txt" as a
// listener would read them when the event arrives.
class StoreSeeingSink : public EventSink {
 public:
  explicit StoreSeeingSink(std::shared_ptr<store::StateStore> store) : store_(std::move(store)) {}
  struct Seen {
    std::string name;
    std::string payload;
    std::optional<std::string> last_synced_at;
    std::optional<std::string> manifest_hash;
  };
  // Both reads target game "42" at emit time, so a store write made after the emit would not show.
  // A missing link leaves last_synced_at empty, and a failed hash read leaves manifest_hash as
  // nullopt.
  void emit_all(std::string_view event, std::string payload_json) override {
    Seen s{std::string(event), std::move(payload_json), std::nullopt, std::nullopt};
    auto link = store_->get_link("42");
    if (link.ok() && *link) s.last_synced_at = (*link)->last_synced_at;
    auto hash = store_->get_synced_hash("42", "a.txt");
    if (hash.ok()) s.manifest_hash = *hash;
    // The same mutex guards seen_ in seen(), which returns a copy taken under the lock.
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(s));
  }
  // Events sent to a single target are not recorded, so every count below covers only emit_all.
  void emit_to(std::string_view, std::string_view, std::string) override {}
  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::shared_ptr<store::StateStore> store_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

class DispatchTest : public ::testing::Test {
 protected:
  // Creates the link that snapshot_complete marks; a test that needs no link deletes it first.
  void SetUp() override { ASSERT_TRUE(store_->upsert_link("42", "Game", dir_.path()).ok()); }
  void dispatch(ServerMessage m) { dispatch_server_message(sink_, shared_, std::move(m), store_); }
  // A message as the session would get it off the wire.
  void dispatch_text(const std::string& text) {
    auto m = parse_server_message(text);
    ASSERT_TRUE(m.ok()) << m.error();
    dispatch(std::move(m).value());
  }

  log::Capture cap_;
  testing::TempDir dir_;
  // Declared before sink_ and shared_ because members initialise in declaration order and sink_ is
  // built from store_.
  std::shared_ptr<store::StateStore> store_ = *store::open_memory_store();
  StoreSeeingSink sink_{store_};
  SessionSharedRef shared_ = std::make_shared<SessionShared>(
      "42", "Game", dir_.path(), std::make_shared<watcher::KnownHashes>(), "ws://127.0.0.1:1/api/sync/42?token=t",
      mirror::EngineKind::Godot);
};

TEST_F(DispatchTest, SnapshotEventsKeepTheirOrderAndTheLinkIsMarkedBeforeTheLast) {
  constexpr int kEntries = 10000;
  dispatch_text(R"({"type":"snapshot_start","game_name":"Game","protocol_version":1,"total_entries":10000})");
  for (int i = 0; i < kEntries; ++i) {
    dispatch_text(R"({"type":"snapshot_entry","path":"f)" + std::to_string(i) +
                  R"(.txt","size":1,"mtime":1.5,"content_hash":"h","is_binary":false})");
  }
  dispatch_text(R"({"type":"snapshot_complete"})");

  auto seen = sink_.seen();
  // One start, 10000 entries and one complete: 10002 events.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEntries + 2));
  EXPECT_EQ(seen.front().name, "sync://snapshot_start");
  for (int i = 0; i < kEntries; ++i) {
    // Entry i sits at index i + 1, just behind the start event.
    const auto& e = seen[static_cast<std::size_t>(i) + 1];
    ASSERT_EQ(e.name, "sync://snapshot_entry");
    ASSERT_NE(e.payload.find("\"path\":\"f" + std::to_string(i) + ".txt\""), std::string::npos) << e.payload;
    // Every entry sees no last_synced_at, so the link is marked only on snapshot_complete, before
    // that event is emitted (checked just below).
    ASSERT_FALSE(e.last_synced_at.has_value());
  }
  EXPECT_EQ(seen.back().name, "sync://snapshot_complete");
  EXPECT_EQ(seen.back().payload, R"({"game_id":"42","payload":{}})");
  EXPECT_TRUE(seen.back().last_synced_at.has_value());
}

TEST_F(DispatchTest, SnapshotCompleteWithoutALinkStillEmits) {
  // Removes the link, so snapshot_complete finds nothing to mark but still emits.
  ASSERT_TRUE(store_->delete_game_rows("42").ok());
  dispatch(SnapshotComplete{});
  auto seen = sink_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "sync://snapshot_complete");
}

TEST_F(DispatchTest, AckStoresOrDropsTheManifestHashBeforeItsEvent) {
  dispatch(Ack{"r1", "a.txt", "H1"});
  // A null new_hash removes the manifest row, and it is already gone when the ack's event is seen.
  dispatch(Ack{"outbox-7", "a.txt", std::nullopt});
  auto seen = sink_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "sync://ack");
  EXPECT_EQ(seen[0].payload, R"({"game_id":"42","payload":{"request_id":"r1","path":"a.txt","new_hash":"H1"}})");
  EXPECT_EQ(seen[0].manifest_hash, "H1");
  EXPECT_EQ(seen[1].payload,
            R"({"game_id":"42","payload":{"request_id":"outbox-7","path":"a.txt","new_hash":null}})");
  EXPECT_EQ(seen[1].manifest_hash, std::nullopt);
  EXPECT_EQ(*store_->get_synced_hash("42", "a.txt"), std::nullopt);
}

TEST_F(DispatchTest, AnAckForAPathWithDotSegmentsKeepsTheFilesOneRow) {
  // The payload keeps "./a.txt" as sent, but the manifest stores one row, which "a.txt" then
  // replaces and ".//a.txt" with no hash deletes, leaving 0.
  dispatch(Ack{"r1", "./a.txt", "H1"});
  auto seen = sink_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, R"({"game_id":"42","payload":{"request_id":"r1","path":"./a.txt","new_hash":"H1"}})");
  EXPECT_EQ(seen[0].manifest_hash, "H1");
  EXPECT_EQ(*store_->count_synced_files("42"), 1);
  dispatch(Ack{"r2", "a.txt", "H2"});
  dispatch(Ack{"r3", ".//a.txt", std::nullopt});
  EXPECT_EQ(*store_->count_synced_files("42"), 0);
}

TEST_F(DispatchTest, EveryOtherMessageBecomesTheEventOfItsType) {
  struct Case {
    std::string frame;
    std::string event;
  };
  const std::vector<Case> cases = {
      {R"({"type":"file_content","request_id":"r","path":"a.txt","content":"x","encoding":"utf-8","content_hash":"h","size":1,"is_binary":false,"truncated":false})",
       "sync://file_content"},
      {R"({"type":"patch","path":"a.txt","source":"agent","content_hash":"h","size":1,"mtime":2,"is_binary":false})",
       "sync://patch"},
      {R"({"type":"delete","path":"a.txt","source":"user"})", "sync://delete"},
      {R"({"type":"conflict","request_id":"r","path":"a.txt","server_hash":"h","server_size":1,"server_mtime":2})",
       "sync://conflict"},
      {R"({"type":"error","request_id":"r","code":"c","message":"m"})", "sync://error"},
      {R"({"type":"agent_state","state":"generating"})", "sync://agent_state"},
  };
  for (const auto& c : cases) dispatch_text(c.frame);
  auto seen = sink_.seen();
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].event);
    EXPECT_EQ(seen[i].name, cases[i].event);
    // rfind at position 0 tests only for the wrapper prefix.
    EXPECT_EQ(seen[i].payload.rfind(R"({"game_id":"42","payload":{)", 0), 0u) << seen[i].payload;
  }
  // Each listed type must be known, so none of them logs the unknown-variant line.
  EXPECT_FALSE(cap_.contains(log::Level::Debug, "unknown server message"));
}

TEST_F(DispatchTest, UnknownTypeWritesOneDebugLineAndNoEvent) {
  dispatch_text(R"({"type":"telemetry","anything":1})");
  EXPECT_TRUE(sink_.seen().empty());
  int lines = 0;
  for (const auto& l : cap_.lines()) {
    if (l.message.find("[sync] unknown") == std::string::npos) continue;
    ++lines;
    EXPECT_EQ(l.level, log::Level::Debug);
    EXPECT_EQ(l.target, "velmor::sync");
    EXPECT_EQ(l.message, "[sync] unknown server message variant \xE2\x80\x94 ignored");
  }
  // Exactly one matching log line per unknown message.
  EXPECT_EQ(lines, 1);
}

TEST(DispatchFileRef, StartsADownloadThatEndsInOneFileMirroredAndNoEventOfItsOwn) {
  log::Capture cap;
  testing::TempDir dir;
  testing::RecordingEventSink sink;
  auto store = *store::open_memory_store();
  auto shared = std::make_shared<SessionShared>("42", "Game", dir.path(), std::make_shared<watcher::KnownHashes>(),
                                                "ws://127.0.0.1:1/api/sync/42?token=t", mirror::EngineKind::Godot);
  {
    // The downloads run as tasks on this runtime, so the wait for both file_mirrored events stays
    // inside this scope, before the runtime is destroyed.
    rt::Runtime runtime{rt::Runtime::Options{.workers = 2, .blocking_threads = 2}};
    auto body = [&]() -> rt::Task<void> {
      dispatch_server_message(sink, shared, FileRef{"r1", "a.bin", 3, "HASH1", "/files/a?sig=1", true}, store);
      dispatch_server_message(sink, shared, FileRef{"r2", "b.bin", 4, "HASH2", "/files/b?sig=1", true}, store);
      co_return;
    };
    runtime.block_on(body());
    ASSERT_TRUE(sink.wait_for_count("sync://file_mirrored", 2));
  }
  // Only the two file_mirrored events arrive; a FileRef emits no event of its own.
  auto ev = sink.events();
  ASSERT_EQ(ev.size(), 2u);
  std::vector<std::string> payloads{ev[0].payload, ev[1].payload};
  // The two downloads can finish in either order; sorting gives a fixed order to match against.
  std::sort(payloads.begin(), payloads.end());
  EXPECT_NE(payloads[0].find(R"("request_id":"r1","path":"a.bin","content_hash":"HASH1","size":3,"ok":false)"),
            std::string::npos)
      << payloads[0];
  EXPECT_NE(payloads[1].find(R"("request_id":"r2","path":"b.bin","content_hash":"HASH2","size":4,"ok":false)"),
            std::string::npos)
      << payloads[1];
}

}  // namespace
}  // namespace velmor::sync
