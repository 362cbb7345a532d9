#pragma once
// The program under test as the process tests see it: a private home, and the running
// instance with its page watched through the probe (page_probe.hpp).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_session/desktop_session.hpp"
#include "harness/child_process.hpp"
#include "support/stall_dump.hpp"
#include "support/temp_dir.hpp"

namespace velmor::testing {

namespace probe {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
inline constexpr const char* kTestProgram = VELMOR_TEST_PROGRAM;
}  // namespace probe
using namespace probe;

// A private home; `run` is shared by every launch of one user session.
struct Home {
  TempDir dir;
  fs::path data = dir / "data";
  fs::path run = dir / "run";
  Home() { fs::create_directory(run); fs::permissions(run, fs::perms::owner_all); }
  std::map<std::string, std::string> env(const fs::path& runtime) const {
    auto e = environment_without_user_folders();
    e["HOME"] = dir.path().string();
    e["XDG_DATA_HOME"] = data.string();
    e["XDG_CONFIG_HOME"] = (dir / "config").string();
    e["XDG_CACHE_HOME"] = (dir / "cache").string();
    e["XDG_RUNTIME_DIR"] = runtime.string();
    e["ASAN_OPTIONS"] = "detect_leaks=0";
    e["NO_AT_BRIDGE"] = "1";
    return e;
  }
  fs::path socket() const { return run / "ai.velmor.studio-sic.sock"; }
};

// The line the probe prints for a "deep-link://new-url" event.
inline std::string event_line(const std::string& link) {
  return "probe event " + json{{"event", "deep-link://new-url"}, {"payload", json::array({link})}}.dump();
}

inline bool poll_until(std::chrono::milliseconds bound, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline)
    if (done()) return true;
  return done();
}

// Closes `window` as its title bar's close button does: the window manager asks the
// program to close it. Unlike the alt+F4 key, this does not depend on which window has
// the keyboard, which a busy desktop can give the key to before the window is active.
inline void close_window(const DesktopSession& d, const std::string& window) {
  const ToolRun asked = d.tool("wmctrl", {"-i", "-c", window});
  EXPECT_EQ(asked.code, 0) << "the close request did not go out: " << asked.err;
}

// Closes `window` and waits for `app` to end: its exit code. A program still running at
// `bound` has its threads' stacks in the failure before it is killed.
inline std::optional<int> close_and_wait(const DesktopSession& d, const std::string& window, ChildProcess& app,
                                         std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  close_window(d, window);
  return wait_showing_stacks(app, bound, "the close request", [&] { return window_state(d, window); });
}

inline bool is_active_and_shown(const DesktopSession& d, const std::string& id) {
  auto active = d.tool("xdotool", {"getactivewindow"}, 5s);
  if (active.code != 0 || active.out != id + "\n") return false;
  auto state = d.tool("xprop", {"-id", id, "_NET_WM_STATE"}, 5s);
  return state.code == 0 && state.out.find("_NET_WM_STATE_HIDDEN") == std::string::npos;
}

// The running instance under test, with its page watched.
class RunningInstance {
 public:
  RunningInstance(const DesktopSession& desk, const Home& home, std::vector<std::string> args = {},
                  const std::map<std::string, std::string>& extra_env = {},
                  const std::string& program = probe::kTestProgram)
      : desk_(desk) {
    auto env = desk.env(home.env(home.run));
    env["VELMOR_TEST_PROBE"] = "1";
    for (const auto& [k, v] : extra_env) env[k] = v;
    app_ = std::make_unique<ChildProcess>(program, args, env);
  }
  // The current links the page found when it mounted, or none when it never got there.
  std::optional<std::string> ready() {
    auto line = app_->next_stdout_line(60s);
    if (!line || !line->starts_with("probe ready ")) return std::nullopt;
    window_ = desk_.wait_for_window("Velmor");
    if (!window_) return std::nullopt;
    return line->substr(12);
  }
  // The window, without waiting for the page.
  bool find_window() {
    window_ = desk_.wait_for_window("Velmor");
    return window_.has_value();
  }
  const std::string& window() const { return *window_; }
  std::optional<std::string> next_line() { return app_->next_stdout_line(20s); }
  std::string invoke(const std::string& command) { return invoke_with(command, json::object()); }
  std::string invoke_with(const std::string& command, const json& args) {
    app_->write_stdin(json::array({command, args}).dump() + "\n");
    return next_line().value_or("(nothing)");
  }
  // Closes the window as a user does and waits for the end. A program still running at
  // `bound` has its threads' stacks added to the failure before it is killed.
  std::optional<int> close(std::chrono::milliseconds bound = 30s) {
    return close_and_wait(desk_, *window_, *app_, bound);
  }
  ChildProcess& process() { return *app_; }
  void kill() { app_.reset(); }

 private:
  const DesktopSession& desk_;
  std::unique_ptr<ChildProcess> app_;
  std::optional<std::string> window_;
};

inline std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A later launch with `link` ends with 0, and the running instance's page gets the link.
inline ::testing::AssertionResult link_reaches(const DesktopSession& desk, const Home& home, RunningInstance& app,
                                               const std::string& link) {
  Home other;
  ChildProcess later(VELMOR_PROGRAM, {link}, desk.env(other.env(home.run)));
  later.close_stdin();
  if (auto code = later.wait(15s); code != 0)
    return ::testing::AssertionFailure() << "the later launch ended with " << code.value_or(-1);
  auto line = app.next_line();
  if (line != event_line(link)) return ::testing::AssertionFailure() << "the page saw " << line.value_or("nothing");
  return ::testing::AssertionSuccess();
}

}  // namespace velmor::testing
