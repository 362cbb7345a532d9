// The page's web process ending under the running program: WebKit ends it when the page
// opens a file: URL in a new window, before any of our rules is asked. The window loads
// the app again, but not for ever.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/app/probe_session.hpp"

namespace velmor::testing {
namespace {

constexpr const char* kEndsItsProcess = R"JS(
  const a = document.createElement('a');
  a.href = 'file:///etc/shadow';
  a.target = '_blank';
  document.body.append(a);
  a.click();
)JS";

const std::string kEndedWarning = "[shell] the page's web process ended (";
const std::string kLoadedAgain = "): loading the app again";
const std::string kNotAgain = "the page is not loaded again";

// The next line that starts with `prefix` before `deadline`; lines passed over go to `seen`.
std::optional<std::string> line_starting(RunningInstance& app, const std::string& prefix,
                                         std::chrono::steady_clock::time_point deadline, std::string& seen) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = app.process().next_stdout_line(left);
    if (!line) return std::nullopt;
    if (line->starts_with(prefix)) return line;
    seen += *line + "\n";
  }
}

TEST(WebProcess, AfterAFileLinkEndsThePagesProcessThePageAnswersAgainWithin10s) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  RunningInstance app(desk, home);
  ASSERT_EQ(app.ready(), "null") << app.process().all_stderr();

  app.process().write_stdin(json(kEndsItsProcess).dump() + "\n");
  std::string seen;
  ASSERT_TRUE(line_starting(app, "probe ended", std::chrono::steady_clock::now() + 20s, seen)) << seen;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  EXPECT_EQ(line_starting(app, "probe ready ", deadline, seen), "probe ready null") << seen;
  app.process().write_stdin(json::array({"plugin:deep-link|get_current", json::object()}).dump() + "\n");
  EXPECT_EQ(line_starting(app, "probe answer ", deadline, seen), "probe answer ok null") << seen;

  // The new page has its own listeners: a link forwarded now reaches it once.
  EXPECT_TRUE(link_reaches(desk, home, app, "velmor://after/crash"));
  EXPECT_EQ(app.invoke("plugin:deep-link|get_current"), R"(probe answer ok ["velmor://after/crash"])");

  ASSERT_EQ(app.close(), 0);
  const std::string log = app.process().all_stderr();
  EXPECT_EQ(occurrences(log, kEndedWarning), 1u) << log;
  EXPECT_EQ(occurrences(log, kLoadedAgain), 1u) << log;
}

TEST(WebProcess, APageThatEndsItsProcessAtEveryLoadIsLoadedThreeTimesMoreThenLeft) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  Home home;
  RunningInstance app(desk, home, {}, {{"VELMOR_TEST_PROBE_AT_LOAD", kEndsItsProcess}});

  // The window's own handling of each end comes before the probe's line.
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  for (int ended = 0; ended < 4; ++ended)
    ASSERT_TRUE(line_starting(app, "probe ended", deadline, seen)) << ended << " ends\n" << seen;

  // The program goes on without a page and still ends as a user closes it.
  ASSERT_TRUE(app.find_window());
  EXPECT_EQ(app.close(), 0);
  const std::string log = app.process().all_stderr();
  EXPECT_EQ(occurrences(log, kLoadedAgain), 3u) << log;
  EXPECT_EQ(occurrences(log, kNotAgain), 1u) << log;
  EXPECT_EQ(occurrences(log, kEndedWarning), 4u) << log;
  EXPECT_EQ(occurrences(app.process().all_stdout(), "probe ended"), 4u) << "ended again after the last reload";
}

}  // namespace
}  // namespace velmor::testing
