// Windows a page script opens outside a user gesture, in the running program: each reaches
// the new-window rules as a clicked link does, and none is opened by the view.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_opener/recording_opener.hpp"
#include "tests/app/probe_session.hpp"

namespace velmor::testing {
namespace {

std::string open_path_line(const std::string& path) {
  return "probe event " + json{{"event", "desktop://open-path"}, {"payload", {{"path", path}}}}.dump();
}

// Reads the probe's lines until `wanted`, passing over the script's own "probe ran",
// which may come before or after what the script set off.
::testing::AssertionResult sees_line(RunningInstance& app, const std::string& wanted) {
  std::vector<std::string> other;
  while (auto line = app.next_line()) {
    if (*line == wanted) return ::testing::AssertionSuccess();
    if (*line != "probe ran") other.push_back(*line);
  }
  auto failure = ::testing::AssertionFailure() << "no line " << wanted;
  for (const std::string& l : other) failure << "\n  saw: " << l;
  return failure;
}

// The probe's scripts start as if the user had just clicked, and WebKit carries that
// gesture into short timers; once a command has answered, the script runs outside it, as
// the web client's code does after an await.
const std::string kOutsideGesture = "await window.__VELMOR__.invoke('plugin:deep-link|get_current', {});";

void run_in_page(RunningInstance& app, const std::string& script) {
  app.process().write_stdin(json(kOutsideGesture + script).dump() + "\n");
}

TEST(NewWindowProcess, AScriptOpenedWindowOutsideAGestureIsRoutedOpenedOutsideOrDropped) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  RecordingOpener opener(home.data, home.dir / "config", home.dir / "urls.log", {"x-scheme-handler/https"});
  RunningInstance app(desk, home);
  ASSERT_TRUE(app.ready()) << app.process().all_stderr();

  // A request the rules drop leaves only a log line.
  run_in_page(app, "setTimeout(() => window.open('/pricing'));");
  struct Case {
    const char* how;
    std::string script;
    std::string route;
  };
  const Case cases[] = {
      {"in a timer", "setTimeout(() => window.open('/play/42?tab=code#top'));", "/play/42?tab=code#top"},
      {"after an await", "window.open('/ru/studio/7', '_blank');", "/ru/studio/7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    run_in_page(app, c.script);
    EXPECT_TRUE(sees_line(app, open_path_line(c.route)));
  }
  const std::string external = "https://example.invalid/a%20b?q=1#top";
  run_in_page(app, "setTimeout(() => window.open('" + external + "'));");
  ASSERT_TRUE(opener.wait_for_launches(1)) << app.process().all_stderr();
  EXPECT_EQ(opener.launches(), std::vector<std::vector<std::string>>{{external}});

  // The view made no window of its own.
  EXPECT_EQ(desk.tool("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(app.process().pid())}).out,
            app.window() + "\n");
  ASSERT_EQ(app.close(), 0);
  // Each request is asked about once.
  const std::string log = app.process().all_stderr();
  const std::string dropped = "[desktop] dropped new window for velmor-app://localhost/pricing";
  const auto first = log.find(dropped);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(dropped, first + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace velmor::testing
