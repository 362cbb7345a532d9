/*
 * Covers the dispatcher's outer rules: the command table's names, exact-name lookup, how arguments
 * are taken from a JSON or bytes payload and the texts that refuse them, the managed-state check
 * that runs before arguments, and that every call is answered exactly once on a runtime worker,
 * even when its body throws.
 */
#include <set>
#include <stdexcept>
#include <thread>

#include "command_fixture.hpp"
#include "commands/dispatcher.hpp"

namespace velmor::commands::testing {
namespace {

using nlohmann::json;

TEST(CommandTable, HoldsTheTwentySevenNamesOnce) {
  std::set<std::string_view> names;
  for (const auto& c : command_table()) {
    // The set catches duplicates and also counts distinct names, so a repeated entry both fails
    // insert and leaves the size short of 27.
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_GE(c.name.size(), 9u) << c.name;
    EXPECT_LE(c.name.size(), 24u) << c.name;
    EXPECT_NE(c.body, nullptr) << c.name;
  }
  EXPECT_EQ(names.size(), 27u);
}

using DispatchTest = CommandTest;

TEST_F(DispatchTest, NamesMatchExactly) {
  // Case changes, a trailing space or newline, a prefix, a suffix and the empty string all miss,
  // so lookup is neither trimmed nor case-folded.
  for (const char* name : {"Get_workspace_root", "get_workspace_root ", "getWorkspaceRoot", "get_workspace", "",
                           "get_workspace_root\n", "xget_workspace_root", "Start_sync", "start_sync ",
                           "startSync"}) {
    Dispatcher d(runtime_, state_);
    // The callback fails the test if it runs, because an unknown name must be refused at once and
    // never answered.
    Invoke inv{name, json::object(), [](Answer) { ADD_FAILURE() << "answered an unknown command"; }};
    EXPECT_FALSE(d.invoke_dispatch(std::move(inv))) << name;
  }
  // With fresh state the exact name resolves and answers null.
  EXPECT_TRUE(value("get_workspace_root").is_null());
}

// Every case is refused before the body runs: a refused link command stores nothing.
struct ArgCase {
  const char* command;
  json args;
  const char* text;
};

TEST_F(DispatchTest, ArgumentsAreTakenWithTheShellsTexts) {
  const ArgCase cases[] = {
      {"get_game_link", json::object(),
       "invalid args `gameId` for command `get_game_link`: command get_game_link missing required key gameId"},
      {"get_game_link", {{"gameId", 7}},
       "invalid args `gameId` for command `get_game_link`: invalid type: integer `7`, expected a string"},
      {"get_game_link", {{"gameId", -7}},
       "invalid args `gameId` for command `get_game_link`: invalid type: integer `-7`, expected a string"},
      {"get_game_link", {{"gameId", 1.5}},
       "invalid args `gameId` for command `get_game_link`: invalid type: floating point `1.5`, expected a string"},
      {"get_game_link", {{"gameId", nullptr}},
       "invalid args `gameId` for command `get_game_link`: invalid type: null, expected a string"},
      {"get_game_link", {{"gameId", true}},
       "invalid args `gameId` for command `get_game_link`: invalid type: boolean `true`, expected a string"},
      {"get_game_link", {{"gameId", json::array({"1"})}},
       "invalid args `gameId` for command `get_game_link`: invalid type: sequence, expected a string"},
      {"get_game_link", {{"gameId", json::object()}},
       "invalid args `gameId` for command `get_game_link`: invalid type: map, expected a string"},
      // The first argument that cannot be taken decides.
      {"link_game_to_folder", {{"engineGameName", 1}},
       "invalid args `gameId` for command `link_game_to_folder`: command link_game_to_folder missing required key "
       "gameId"},
      {"link_game_to_folder", {{"gameId", "1"}, {"engineGameName", 1}},
       "invalid args `engineGameName` for command `link_game_to_folder`: invalid type: integer `1`, expected a "
       "string"},
      // An optional text may be absent or null, but not of another type.
      {"select_project_folder", {{"suggestedName", 3}},
       "invalid args `suggestedName` for command `select_project_folder`: invalid type: integer `3`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(c.command, c.args), c.text) << c.command << " " << c.args.dump();
  }
  EXPECT_TRUE(value("list_synced_games").empty());
}

TEST_F(DispatchTest, BytesPayloadIsRefusedAtTheFirstArgument) {
  Dispatcher d(runtime_, state_);
  // A bytes payload cannot supply a keyed argument, so the first one, gameId, is refused with its
  // own text.
  Answer a = call_with(d, "link_game_to_folder", Invoke::Bytes{1, 2, 3});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text,
            "invalid args `gameId` for command `link_game_to_folder`: command link_game_to_folder expected a value "
            "for key gameId but the IPC call used a bytes payload");
  // A command that takes no argument never looks at the payload.
  a = call_with(d, "list_synced_games", Invoke::Bytes{1});
  EXPECT_TRUE(a.ok) << a.text;
  // "[]" is the empty list of synced games.
  EXPECT_EQ(a.text, "[]");
}

TEST_F(DispatchTest, ExtraKeysAndNonObjectsForNoArgumentCommands) {
  const json extra = {{"gameId", "1"}, {"other", 5}};
  // The key other is ignored, and an unlinked game answers null.
  EXPECT_TRUE(value("get_game_link", extra).is_null());
  const json a = value("default_workspace_root", {{"x", 1}});
  const json b = value("default_workspace_root", json::array({1, 2}));
  // A command that takes no argument ignores an object and an array alike, so both calls give the
  // same path.
  EXPECT_EQ(a, b);
  ASSERT_TRUE(a.is_string());
  EXPECT_TRUE(a.get<std::string>().ends_with("Velmor Games"));
}

TEST_F(DispatchTest, OptionalNullCountsAsNone) {
  // Each call uses one scripted cancel, and both a null and an absent suggestedName answer null.
  picker_->answers.push_back(std::nullopt);
  picker_->answers.push_back(std::nullopt);
  EXPECT_TRUE(value("select_project_folder", {{"suggestedName", nullptr}}).is_null());
  EXPECT_TRUE(value("select_project_folder", json::object()).is_null());
}

TEST_F(DispatchTest, UnmanagedStateIsRefusedBeforeArguments) {
  // The arguments are missing as well, yet the managed-state error wins, which shows that this
  // check runs first.
  state_->store.reset();
  EXPECT_EQ(error("get_game_link", json::object()),
            "state not managed for field `store` on command `get_game_link`");
}

rt::Task<Result<Json>> throwing_body(const Taken&) {
  // The co_return below only makes this function a coroutine; it is never reached.
  throw std::runtime_error("boom");
  co_return Json(nullptr);
}
// text reads the taken gameId, so the error echoes the "12" that was sent.
rt::Task<Result<Json>> failing_body(const Taken& t) { co_return err("failed: " + t.text("gameId")); }
rt::Task<Result<Json>> worker_thread_body(const Taken&) {
  // Answers whether a runtime is current, so "true" shows the body ran on a runtime thread.
  co_return Json(rt::Runtime::current() != nullptr);
}

TEST_F(DispatchTest, EveryCallIsAnsweredOnceOnAWorker) {
  static const std::vector<CommandEntry> table = {
      {"throws_inside", {}, &throwing_body},
      {"fails_plainly", {TakeSpec{TakeKind::Text, "gameId"}}, &failing_body},
      {"where_do_i_run", {}, &worker_thread_body},
  };
  // The custom table replaces the real commands for this dispatcher only.
  Dispatcher d(runtime_, state_, table);
  struct Case {
    const char* name;
    bool ok;
    const char* text;
  };
  const Case cases[] = {
      {"throws_inside", false, "command throws_inside failed inside"},
      {"fails_plainly", false, "failed: 12"},
      {"where_do_i_run", true, "true"},
  };
  for (const auto& c : cases) {
    // Every case gets the same payload; only fails_plainly declares gameId.
    Answer a = call_with(d, c.name, json{{"gameId", "12"}});
    EXPECT_EQ(a.ok, c.ok) << c.name;
    EXPECT_EQ(a.text, c.text) << c.name;
    // Give a second answer time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // answers_seen_ is this call's counter, so 1 shows that no second answer followed the first.
    EXPECT_EQ(answers_seen_->load(), 1) << c.name;
  }
}

}  // namespace
}  // namespace velmor::commands::testing
