/*
 * Tests the commands that reach a running sync session for a game. hold_session registers a
 * session handle for game 1 and gives the test its inbox, cancel token and shared state. Through
 * these the test reads queued messages, watches cancellation and reads the current websocket URL.
 */
#include "command_fixture.hpp"
#include "sync/protocol.hpp"

namespace velmor::commands::testing {
namespace {

using nlohmann::json;

class SessionCommandsTest : public CommandTest {
 protected:
  // Reads the session's current URL from its shared state.
  std::string ws_url(HeldSession& s) { return runtime_.block_on(s.shared->current_ws_url()); }
};

TEST_F(SessionCommandsTest, WithoutASession) {
  const json id = {{"gameId", "1"}, {"requestId", "r"}, {"path", "a.gd"}, {"wsUrl", "wss://h/ws?token=t"}};
  EXPECT_EQ(error("update_sync_url", id), "No active sync session for 1");
  EXPECT_EQ(error("request_file", id), "No active sync session for 1");
  // stop_sync without a session answers null, and does so again on a second call.
  EXPECT_TRUE(value("stop_sync", id).is_null());
  EXPECT_TRUE(value("stop_sync", id).is_null());
}

TEST_F(SessionCommandsTest, RequestsReachTheQueueUnchecked) {
  HeldSession session = hold_session("1", dir_ / "Game");
  // request_file queues get_file messages in call order without checking the path, so the
  // backslash goes through unchanged.
  EXPECT_TRUE(value("request_file", {{"gameId", "1"}, {"requestId", "r1"}, {"path", "a\\b.gd"}}).is_null());
  EXPECT_TRUE(value("request_file", {{"gameId", "1"}, {"requestId", "r2"}, {"path", "b.gd"}}).is_null());
  auto first = session.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*sync::serialize_client_message(*first), R"({"type":"get_file","request_id":"r1","path":"a\\b.gd"})");
  auto second = session.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<sync::GetFile>(*second).request_id, "r2");

  // The session task has gone but its handle is still registered.
  session.inbox = sync::SessionInbox();
  // The held inbox has been replaced, so the request fails with the closed-session text rather
  // than the no-session text.
  EXPECT_EQ(error("request_file", {{"gameId", "1"}, {"requestId", "r3"}, {"path", "b.gd"}}),
            "Sync session is closed");
}

TEST_F(SessionCommandsTest, UrlIsReplacedUntilTheSessionStops) {
  HeldSession session = hold_session("1", dir_ / "Game");
  EXPECT_TRUE(value("update_sync_url", {{"gameId", "1"}, {"wsUrl", "wss://h/ws?token=new"}}).is_null());
  EXPECT_EQ(ws_url(session), "wss://h/ws?token=new");
  EXPECT_FALSE(session.cancel.is_cancelled());

  EXPECT_TRUE(value("stop_sync", {{"gameId", "1"}}).is_null());
  // stop_sync fires the cancel token and unregisters the session, so later URL updates find no
  // session and the old URL is left as it was.
  EXPECT_EQ(session.cancel.state(), rt::CancelState::fired);
  EXPECT_EQ(error("update_sync_url", {{"gameId", "1"}, {"wsUrl", "wss://h/ws?token=x"}}),
            "No active sync session for 1");
  EXPECT_EQ(ws_url(session), "wss://h/ws?token=new");
}

TEST_F(SessionCommandsTest, RawUploadAnswersTheUploadsText) {
  // Both forms of a missing expected hash run the same upload, which fails here
  // before any transfer.
  for (const json& args : {json{{"gameId", "1"}, {"path", ".godot/x.bin"}},
                           json{{"gameId", "1"}, {"path", ".godot/x.bin"}, {"expectedHash", nullptr}}}) {
    EXPECT_EQ(error("push_local_file_raw", args), "write_blocked: .godot/x.bin is a protected path");
  }
}

}  // namespace
}  // namespace velmor::commands::testing
