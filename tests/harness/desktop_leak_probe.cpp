// A test program for desktop-leak-check only (never run by itself): it keeps a private
// desktop for its whole life, as the page tests do, opens one more in its test, and then
// fails a check or crashes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "desktop_session/desktop_session.hpp"

namespace {

using velmor::testing::DesktopSession;

class ProbeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { desk = std::make_unique<DesktopSession>(); }
  void TearDown() override { desk.reset(); }
  std::unique_ptr<DesktopSession> desk;
};

ProbeEnvironment* const probe_environment =
    static_cast<ProbeEnvironment*>(::testing::AddGlobalTestEnvironment(new ProbeEnvironment));

TEST(LeakProbe, FailsWithItsDesktopsUp) {
  ASSERT_TRUE(probe_environment->desk->ready());
  DesktopSession own;
  ASSERT_TRUE(own.ready());
  ADD_FAILURE() << "failing on purpose";
}

TEST(LeakProbe, CrashesWithItsDesktopsUp) {
  ASSERT_TRUE(probe_environment->desk->ready());
  DesktopSession own;
  ASSERT_TRUE(own.ready());
  std::abort();
}

}  // namespace
