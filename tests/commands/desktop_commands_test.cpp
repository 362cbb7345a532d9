/*
 * Checks that the three desktop commands pass their arguments on to the Desktop service, answer
 * with its result, return its error text unchanged, and refuse bad arguments or an unset desktop
 * without calling it.
 */
#include "command_fixture.hpp"

namespace velmor::commands::testing {
namespace {

using nlohmann::json;
using Args = std::vector<std::optional<std::string>>;

using DesktopCommandsTest = CommandTest;

struct Refusal {
  const char* command;
  json args;
  const char* text;
};

TEST_F(DesktopCommandsTest, ArgumentsReachTheDesktopAndItsAnswerComesBack) {
  struct Case {
    const char* command;
    json args;
    bool shown;  // the desktop's answer to notify
    const char* answer;
    const char* what;
    Args passed;
  };
  // An absent path and a null path both reach notify as nullopt, the unknown key extra is ignored,
  // and view_action and open_external answer null.
  const Case cases[] = {
      {"desktop_notify", {{"title", "Done"}, {"body", "Build ready"}}, true, "true", "notify",
       {"Done", "Build ready", std::nullopt}},
      {"desktop_notify", {{"title", "Done"}, {"body", ""}, {"path", nullptr}}, false, "false", "notify",
       {"Done", "", std::nullopt}},
      {"desktop_notify", {{"title", "T"}, {"body", "B"}, {"path", "/games/1"}, {"extra", 1}}, true, "true",
       "notify", {"T", "B", "/games/1"}},
      {"desktop_view_action", {{"action", "zoom_in"}}, true, "null", "view_action", {"zoom_in"}},
      {"desktop_open_external", {{"url", "https://example.com/a?b=1"}}, true, "null", "open_external",
       {"https://example.com/a?b=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // shown is set before each call because it is the desktop's answer to notify.
    desktop_->shown = c.shown;
    // Counting from the size before the call lets one desktop serve every case in turn.
    const std::size_t before = desktop_->calls().size();
    Answer a = call(c.command, c.args);
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, c.answer);
    auto calls = desktop_->calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().what, c.what);
    EXPECT_EQ(calls.back().args, c.passed);
  }
}

TEST_F(DesktopCommandsTest, TheDesktopsRefusalIsTheAnswer) {
  const Refusal cases[] = {
      {"desktop_notify", {{"title", "T"}, {"body", "B"}}, "notification service unavailable"},
      {"desktop_view_action", {{"action", "spin"}}, "unknown view action 'spin'"},
      {"desktop_open_external", {{"url", "file:///etc/passwd"}}, "scheme 'file' is not allowed"},
  };
  for (const auto& c : cases) {
    // Each case replaces the failure text, and the command's rejection must equal it exactly.
    desktop_->fail_with = c.text;
    EXPECT_EQ(error(c.command, c.args), c.text);
  }
}

TEST_F(DesktopCommandsTest, RefusedWithoutCallingTheDesktop) {
  const Refusal bad_args[] = {
      {"desktop_notify", {{"body", "B"}},
       "invalid args `title` for command `desktop_notify`: command desktop_notify missing required key title"},
      {"desktop_notify", {{"title", "T"}, {"body", "B"}, {"path", 3}},
       "invalid args `path` for command `desktop_notify`: invalid type: integer `3`, expected a string"},
      {"desktop_view_action", {{"action", nullptr}},
       "invalid args `action` for command `desktop_view_action`: invalid type: null, expected a string"},
      {"desktop_open_external", json::object(),
       "invalid args `url` for command `desktop_open_external`: command desktop_open_external missing required "
       "key url"},
  };
  // Each text names the first key that cannot be taken and gives the reason in the shell's
  // wording.
  for (const auto& c : bad_args) EXPECT_EQ(error(c.command, c.args), c.text);

  // A shell that never set up its desktop services.
  state_->app->desktop.reset();
  // The arguments here are valid, so only the unset desktop can cause the refusal.
  const Refusal no_desktop[] = {
      {"desktop_notify", {{"title", "T"}, {"body", "B"}},
       "state not managed for field `desktop` on command `desktop_notify`"},
      {"desktop_view_action", {{"action", "reload"}},
       "state not managed for field `desktop` on command `desktop_view_action`"},
      {"desktop_open_external", {{"url", "https://example.com"}},
       "state not managed for field `desktop` on command `desktop_open_external`"},
  };
  for (const auto& c : no_desktop) EXPECT_EQ(error(c.command, c.args), c.text);
  // Because a failing desktop still records its call, an empty list shows that no refusal reached
  // it.
  EXPECT_TRUE(desktop_->calls().empty());
}

}  // namespace
}  // namespace velmor::commands::testing
