// The private desktop the GUI tests run on.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "desktop_session/desktop_session.hpp"

namespace velmor::testing {
namespace {

// Services installed on the machine (a notification daemon, the settings service) are not
// started on the test's bus: a test meets only the services it brings.
TEST(DesktopSession, ItsBusStartsNoServiceOnDemand) {
  DesktopSession desk;
  ASSERT_TRUE(desk.ready());
  auto names = desk.tool("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                       "/org/freedesktop/DBus", "org.freedesktop.DBus.ListActivatableNames"});
  ASSERT_EQ(names.code, 0) << names.err;
  std::vector<std::string> activatable;
  static const std::regex quoted(R"re(string "([^"]*)")re");
  const std::sregex_iterator none;
  for (auto it = std::sregex_iterator(names.out.begin(), names.out.end(), quoted); it != none; ++it)
    activatable.push_back((*it)[1]);
  EXPECT_EQ(activatable, std::vector<std::string>{"org.freedesktop.DBus"});

  auto started = desk.tool("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                         "/org/freedesktop/DBus", "org.freedesktop.DBus.StartServiceByName",
                                         "string:org.freedesktop.Notifications", "uint32:0"});
  EXPECT_NE(started.code, 0) << started.out;
  EXPECT_NE(started.err.find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos) << started.err;
}

}  // namespace
}  // namespace velmor::testing
