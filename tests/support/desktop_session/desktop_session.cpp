#include "desktop_session/desktop_session.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

namespace velmor::testing {

namespace {

using namespace std::chrono_literals;

// A condition a tool reports, asked again until it holds or the bound passes.
template <class F>
bool poll_until(std::chrono::milliseconds bound, F holds) {
  auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::map<std::string, std::string> plain_env() { return environment_without_user_folders(); }

// The desktop's own processes carry a mark, so that a check after a test run can find any
// that outlived it without counting a developer's own X servers and buses. The mark names
// the run when the runner gives it one.
std::map<std::string, std::string> marked_env() {
  auto env = plain_env();
  const char* run = std::getenv("VELMOR_TEST_RUN");
  env["VELMOR_TEST_DESKTOP"] = run && *run ? run : "1";
  return env;
}

std::string bus_config(const std::string& socket_dir) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + socket_dir + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

ToolRun run(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, std::chrono::milliseconds bound) {
  ChildProcess p(program, args, env);
  p.close_stdin();
  ToolRun r;
  r.code = p.wait(bound);
  r.out = p.all_stdout();
  r.err = p.all_stderr();
  return r;
}

}  // namespace

DesktopSession::DesktopSession(WindowManager wm, const std::string& openbox_rules) {
  auto env = marked_env();
  env.erase("DISPLAY");
  xvfb_ = std::make_unique<ChildProcess>(
      "/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
      env);
  auto number = xvfb_->next_stdout_line(20s);
  if (!number) {
    ADD_FAILURE() << "Xvfb did not start";
    return;
  }
  display_ = ":" + *number;

  // The bus's address comes on a pipe of its own: what the window manager starts must not
  // hold our pipes open after it is gone. The bus has a configuration of its own with no
  // service folder, so nothing installed on the machine (a notification daemon, say) is
  // started on demand: a test sees only the services it brings.
  write_file(dir_ / "bus.conf", bus_config((dir_ / "bus").string()));
  std::filesystem::create_directory(dir_ / "bus");
  bus_ = std::make_unique<ChildProcess>(
      "/bin/sh",
      std::vector<std::string>{"-c", "exec /usr/bin/dbus-daemon --config-file=\"$0\" --nofork --print-address=3 "
                                     "3>&1 >/dev/null 2>&1",
                               (dir_ / "bus.conf").string()},
      marked_env());
  auto address = bus_->next_stdout_line(20s);
  if (!address) {
    ADD_FAILURE() << "the session bus did not start";
    return;
  }
  bus_address_ = *address;

  if (wm == WindowManager::kNone) {
    ready_ = true;
    return;
  }
  std::string config;
  if (!openbox_rules.empty()) {
    std::ifstream in("/etc/xdg/openbox/rc.xml");
    std::string rc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string_view section = "<applications>";
    const auto at = rc.find(section);
    if (at == std::string::npos) {
      ADD_FAILURE() << "openbox's configuration has no " << section;
      return;
    }
    rc.insert(at + section.size(), "\n" + openbox_rules + "\n");
    write_file(dir_ / "rc.xml", rc);
    config = " --config-file \"$0\"";
  }

  // No autostart: nothing but the window manager itself. Under a heavily loaded machine
  // openbox now and then never takes the screen; a fresh one then does.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
    wm_.reset();
    wm_ = std::make_unique<ChildProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", "exec /usr/bin/openbox" + config + " --startup /bin/true >/dev/null 2>&1",
                                 (dir_ / "rc.xml").string()},
        this->env(marked_env()));
    // The window manager is up once it has set its check window on the root.
    ready_ = poll_until(15s, [&] {
      auto r = tool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}, 5s);
      return r.code == 0 && r.out.find("window id") != std::string::npos;
    });
  }
  if (!ready_) ADD_FAILURE() << "openbox did not come up on " << display_;
}

DesktopSession::~DesktopSession() = default;

std::map<std::string, std::string> DesktopSession::env(std::map<std::string, std::string> base) const {
  base["DISPLAY"] = display_;
  if (!bus_address_.empty()) base["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  base["NO_AT_BRIDGE"] = "1";
  return base;
}

ToolRun DesktopSession::tool(const std::string& tool, const std::vector<std::string>& args,
                             std::chrono::milliseconds bound) const {
  return run("/usr/bin/" + tool, args, env(plain_env()), bound);
}

std::optional<std::string> DesktopSession::wait_for_window(const std::string& name,
                                                           std::chrono::milliseconds bound) const {
  std::string id;
  bool found = poll_until(bound, [&] {
    auto r = tool("xdotool", {"search", "--onlyvisible", "--name", "^" + name + "$"}, 5s);
    if (r.code != 0) return false;
    std::istringstream lines(r.out);
    return static_cast<bool>(std::getline(lines, id)) && !id.empty();
  });
  if (!found) return std::nullopt;
  return id;
}

bool DesktopSession::screenshot(const std::string& path) const {
  auto r = tool("import", {"-window", "root", path}, 20s);
  return r.code == 0;
}

bool use_own_display() {
  static std::optional<bool> started;
  // Never freed: the kernel ends the server with the thread that started it, so it outlives
  // no test program, and nothing that still holds the display loses it during the exit.
  static ChildProcess* xvfb = nullptr;
  if (started) return *started;
  auto env = marked_env();
  env.erase("DISPLAY");
  xvfb = new ChildProcess(
      "/usr/bin/Xvfb",
      std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
      env);
  auto number = xvfb->next_stdout_line(20s);
  started = number.has_value();
  if (!number) {
    (void)xvfb->wait(1s);  // killed when it has not ended by then
    ADD_FAILURE() << "Xvfb did not start: " << xvfb->all_stderr();
    delete xvfb;
    xvfb = nullptr;
    return false;
  }
  ::setenv("DISPLAY", (":" + *number).c_str(), 1);
  return true;
}

std::optional<Geometry> window_geometry(const DesktopSession& d, const std::string& id) {
  auto r = d.tool("xwininfo", {"-id", id});
  if (r.code != 0) return std::nullopt;
  auto field = [&](const char* label) -> std::optional<int> {
    std::smatch m;
    std::regex re(std::string(label) + R"(:\s+(-?\d+))");
    if (!std::regex_search(r.out, m, re)) return std::nullopt;
    return std::stoi(m[1]);
  };
  auto x = field("Absolute upper-left X"), y = field("Absolute upper-left Y"), w = field("Width"),
       h = field("Height");
  if (!x || !y || !w || !h) return std::nullopt;
  return Geometry{*x, *y, *w, *h};
}

std::optional<Rgb> pixel_at(const std::string& png, int x, int y) {
  auto r = run("/usr/bin/convert",
               {png, "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"},
               plain_env(), 20s);
  std::smatch m;
  static const std::regex re(R"(#([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})([0-9A-Fa-f]{2}))");
  if (r.code != 0 || !std::regex_search(r.out, m, re)) return std::nullopt;
  return Rgb{std::stoi(m[1], nullptr, 16), std::stoi(m[2], nullptr, 16), std::stoi(m[3], nullptr, 16)};
}

double bright_share(const std::string& png, const Geometry& a, int level) {
  std::string crop = std::to_string(a.width) + "x" + std::to_string(a.height) + "+" + std::to_string(a.x) + "+" +
                     std::to_string(a.y);
  // A pixel is bright when its darkest channel is above the level.
  auto r = run("/usr/bin/convert",
               {png, "-crop", crop, "+repage", "-separate", "-evaluate-sequence", "min", "-threshold",
                std::to_string(level * 100 / 255) + "%", "-format", "%[fx:mean]", "info:"},
               plain_env(), 20s);
  if (r.code != 0) return -1;
  return std::stod(r.out);
}

}  // namespace velmor::testing
