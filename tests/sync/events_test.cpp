/*
 * Pins the JSON of events sent to the front end: an envelope with game_id and a payload whose keys
 * come in a fixed order for each type. It shows which absent optionals are left out and which are
 * written as null. Messages parsed from the server are written again in that same fixed form. The
 * emit helpers write named events into a sink and drop any event that cannot be serialised.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/recording_event_sink.hpp"
#include "sync/events.hpp"

namespace velmor::sync {
namespace {

// Wraps a payload in an envelope for game "4711". A serialising error becomes text starting with
// "ERROR ", so the golden comparison shows it instead of stopping.
template <class P>
std::string body(const P& p) {
  auto r = event_body(EventEnvelope<P>{"4711", p});
  return r.ok() ? *r : "ERROR " + r.error();
}

// Notes from the table: mtime always has a fraction (5 gives 5.0, and 1700000000.5 has no
// exponent), and NaN becomes null. Absent total_entries, request_id and session_id are left out,
// but Ack's new_hash and FileMirrored's error are written as null. The first case is an envelope
// with no payload, and the last is payload_json without any envelope.
TEST(EventBodies, Golden) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {*event_body(GameIdPayload{"4711"}), R"({"game_id":"4711"})"},
      {body(SnapshotStart{"My Game", 1, 3}),
       R"({"game_id":"4711","payload":{"game_name":"My Game","protocol_version":1,"total_entries":3}})"},
      {body(SnapshotStart{"g", 1, std::nullopt}),
       R"({"game_id":"4711","payload":{"game_name":"g","protocol_version":1}})"},
      {body(SnapshotEntry{"a.gd", 12, 5, "h", false}),
       R"({"game_id":"4711","payload":{"path":"a.gd","size":12,"mtime":5.0,"content_hash":"h","is_binary":false}})"},
      {body(SnapshotComplete{}), R"({"game_id":"4711","payload":{}})"},
      {body(FileContent{"r", "p", "x\n\"", Encoding::Base64, "h", 2, true, false}),
       R"({"game_id":"4711","payload":{"request_id":"r","path":"p","content":"x\n\"","encoding":"base64","content_hash":"h","size":2,"is_binary":true,"truncated":false}})"},
      {body(Patch{"a", ChangeSource::External, "h", 3, 5, false}),
       R"({"game_id":"4711","payload":{"path":"a","source":"external","content_hash":"h","size":3,"mtime":5.0,"is_binary":false}})"},
      {body(Patch{"a", ChangeSource::Agent, "h", 3, 1700000000.5, true}),
       R"({"game_id":"4711","payload":{"path":"a","source":"agent","content_hash":"h","size":3,"mtime":1700000000.5,"is_binary":true}})"},
      {body(Patch{"a", ChangeSource::User, "h", 3, std::nan(""), true}),
       R"({"game_id":"4711","payload":{"path":"a","source":"user","content_hash":"h","size":3,"mtime":null,"is_binary":true}})"},
      {body(Delete{"a/b", ChangeSource::User}), R"({"game_id":"4711","payload":{"path":"a/b","source":"user"}})"},
      {body(Ack{"r", "p", std::nullopt}), R"({"game_id":"4711","payload":{"request_id":"r","path":"p","new_hash":null}})"},
      {body(Ack{"r", "p", "h"}), R"({"game_id":"4711","payload":{"request_id":"r","path":"p","new_hash":"h"}})"},
      {body(Conflict{"r", "p", "h", 4, 7}),
       R"({"game_id":"4711","payload":{"request_id":"r","path":"p","server_hash":"h","server_size":4,"server_mtime":7.0}})"},
      {body(ErrorMessage{std::nullopt, "connect_failed", "refused"}),
       R"({"game_id":"4711","payload":{"code":"connect_failed","message":"refused"}})"},
      {body(ErrorMessage{"r", "c", "m"}), R"({"game_id":"4711","payload":{"request_id":"r","code":"c","message":"m"}})"},
      {body(AgentState{AgentActivity::Generating, std::nullopt}),
       R"({"game_id":"4711","payload":{"state":"generating"}})"},
      {body(AgentState{AgentActivity::Idle, "s"}), R"({"game_id":"4711","payload":{"state":"idle","session_id":"s"}})"},
      {body(FileMirroredPayload{"r", "big.pck", "h", 9000000, true, std::nullopt}),
       R"({"game_id":"4711","payload":{"request_id":"r","path":"big.pck","content_hash":"h","size":9000000,"ok":true,"error":null}})"},
      {body(FileMirroredPayload{"r", "p", "h", 1, false, "HTTP 404 Not Found"}),
       R"({"game_id":"4711","payload":{"request_id":"r","path":"p","content_hash":"h","size":1,"ok":false,"error":"HTTP 404 Not Found"}})"},
      {body(KeptLocalCopyPayload{"a.gd", "a.gd.local-20250101-120000"}),
       R"({"game_id":"4711","payload":{"path":"a.gd","copy_path":"a.gd.local-20250101-120000"}})"},
      {*payload_json(Ack{"r", "p", std::nullopt}), R"({"request_id":"r","path":"p","new_hash":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// What the server sent, in its own key order and with its own extras, comes out in the
// fixed order with defaults filled in.
TEST(EventBodies, ForwardedMessagesTakeTheFixedForm) {
  // Each frame carries extra keys or its own key order, or uses the array form; the payload that
  // is written drops the extras, fills defaults such as is_binary false, and omits a null
  // session_id.
  struct Case {
    const char* frame;
    const char* payload;
  } cases[] = {
      {R"({"mtime":5,"is_binary":false,"size":3,"extra":1,"content_hash":"h","source":"agent","path":"a","type":"patch"})",
       R"({"path":"a","source":"agent","content_hash":"h","size":3,"mtime":5.0,"is_binary":false})"},
      {R"({"type":"snapshot_complete","x":1})", "{}"},
      {R"({"type":"agent_state","state":{"idle":null},"session_id":null})", R"({"state":"idle"})"},
      {R"(["snapshot_entry","a",1,2,"h"])", R"({"path":"a","size":1,"mtime":2.0,"content_hash":"h","is_binary":false})"},
  };
  for (const auto& c : cases) {
    auto m = parse_server_message(c.frame);
    ASSERT_TRUE(m.ok()) << m.error();
    // Only the message types that have a payload_json overload are written; any other parsed type
    // fails the case with "no payload".
    auto p = std::visit(
        [](const auto& rec) -> Result<std::string> {
          if constexpr (requires { payload_json(rec); })
            return payload_json(rec);
          else
            return err("no payload");
        },
        *m);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(*p, c.payload);
  }
}

TEST(EmitOperations, WriteTheirEvents) {
  testing::RecordingEventSink sink;
  emit_kept_local_copy(sink, "12", "a.gd", "a.gd.local-20250101-120000");
  emit_file_mirrored(sink, "12", "r1", "big.pck", 10, "h", true, std::nullopt);
  emit_file_mirrored(sink, "12", "r2", "big.pck", 10, "h", false, "disk full");
  // not valid UTF-8: the emit fails, and is dropped without a word
  emit_kept_local_copy(sink, "12", "\xFF", "x");
  const auto ev = sink.events();
  // Three events, not four: the emit with invalid UTF-8 added nothing to the sink.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].name, "sync://kept_local_copy");
  EXPECT_EQ(ev[0].label, "");
  EXPECT_EQ(ev[0].payload, R"({"game_id":"12","payload":{"path":"a.gd","copy_path":"a.gd.local-20250101-120000"}})");
  EXPECT_EQ(ev[1].name, "sync://file_mirrored");
  EXPECT_EQ(ev[1].payload,
            R"({"game_id":"12","payload":{"request_id":"r1","path":"big.pck","content_hash":"h","size":10,"ok":true,"error":null}})");
  EXPECT_EQ(ev[2].payload,
            R"({"game_id":"12","payload":{"request_id":"r2","path":"big.pck","content_hash":"h","size":10,"ok":false,"error":"disk full"}})");
}

}  // namespace
}  // namespace velmor::sync
