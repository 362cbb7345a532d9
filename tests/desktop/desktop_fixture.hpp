#pragma once
// A fake application with an optional main window, and the log records it caused.
#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "support/fake_desktop.hpp"

namespace velmor::desktop::testing {

using velmor::testing::FakeApp;
using velmor::testing::FakeWindow;

class DesktopTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  log::Capture log_;

  // The events since the sink was last cleared are exactly this one, to "main".
  void expect_one_main_event(std::string_view name, const nlohmann::json& payload) {
    auto events = app_->sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].label, "main");
    EXPECT_EQ(events[0].name, name);
    EXPECT_EQ(events[0].payload, payload.dump());
  }

  std::vector<log::Capture::Line> records() const {
    std::vector<log::Capture::Line> out;
    for (auto& l : log_.lines())
      if (l.target == "velmor::desktop") out.push_back(l);
    return out;
  }
};

}  // namespace velmor::desktop::testing
