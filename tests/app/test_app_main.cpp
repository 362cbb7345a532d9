// The program with the test seams of its start-up open, through the environment: never
// built into the program itself.
//   VELMOR_TEST_CRASH_DSN, VELMOR_TEST_CRASH_CA   the crash-report service and its CA file
//   VELMOR_TEST_FAIL_SETUP=<text>                 the main window's creation fails with it
//   VELMOR_TEST_PROBE=1                           watches the main window's page (page_probe.hpp)
//   VELMOR_TEST_TIME_SCALE=<factor>               every duration the program scales, times this
//   VELMOR_TEST_RECORD=1                          prints each component's set-up and the
//                                                 setup hook's start, with what exists then
//   VELMOR_TEST_UPDATE_ENDPOINT, VELMOR_TEST_UPDATE_PUBKEY
//                                                 one update endpoint (plain http to
//                                                 127.0.0.1 allowed) and its minisign key
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "app/entry.hpp"
#include "tests/app/page_probe.hpp"
#include "desktop/desktop_state.hpp"
#include "mirror/picked_folders.hpp"
#include "platform/program_invocation.hpp"
#include "runtime/timing.hpp"

namespace {

using velmor::shell::Application;
using velmor::shell::Component;

int toplevels() {
  GList* all = gtk_window_list_toplevels();
  int n = static_cast<int>(g_list_length(all));
  g_list_free(all);
  return n;
}

void say(const std::string& line) {
  std::cout << line << std::endl;
}

class Recorder final : public Component {
 public:
  explicit Recorder(std::unique_ptr<Component> inner) : inner_(std::move(inner)) {}
  std::string_view name() const override { return inner_->name(); }
  velmor::Status setup(Application& app) override {
    say("setup " + std::string(name()) + " toplevels=" + std::to_string(toplevels()));
    return inner_->setup(app);
  }
  void on_exit(Application& app) override { inner_->on_exit(app); }

 private:
  std::unique_ptr<Component> inner_;
};

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main() {
  if (const char* scale = std::getenv("VELMOR_TEST_TIME_SCALE")) velmor::rt::set_time_scale(std::atof(scale));
  velmor::app::StartOptions o;
  if (const char* dsn = std::getenv("VELMOR_TEST_CRASH_DSN")) o.crash_dsn = dsn;
  if (const char* ca = std::getenv("VELMOR_TEST_CRASH_CA")) o.crash_ca_pem = read_all(ca);
  if (const char* fail = std::getenv("VELMOR_TEST_FAIL_SETUP")) {
    std::string text = fail;
    o.make_window = [text](Application&) -> velmor::Result<std::shared_ptr<velmor::shell::MainWindow>> {
      return velmor::err(text);
    };
  }
  if (const char* endpoint = std::getenv("VELMOR_TEST_UPDATE_ENDPOINT")) {
    velmor::shell::plugins::UpdaterSettings u;
    u.endpoints = {endpoint};
    if (const char* key = std::getenv("VELMOR_TEST_UPDATE_PUBKEY")) u.pubkey = key;
    u.current_version = "1.1.338";
    if (auto inv = velmor::platform::read_program_invocation()) u.program = inv->program;
    u.allow_loopback_http = true;
    o.updater = std::move(u);
  }
  if (std::getenv("VELMOR_TEST_PROBE")) o.make_window = velmor::testing::probed_window_maker();
  if (std::getenv("VELMOR_TEST_RECORD")) {
    o.wrap_component = [](std::unique_ptr<Component> c) -> std::unique_ptr<Component> {
      return std::make_unique<Recorder>(std::move(c));
    };
    o.before_setup = [](Application& app) {
      auto state = app.try_state<velmor::desktop::DesktopState>();
      say("hook toplevels=" + std::to_string(toplevels()) +
          " desktop_state=" + (state ? "zoom " + std::to_string(state->zoom.with([](double z) { return z; })) +
                                           " next_id " +
                                           std::to_string(state->next_notification_id.with([](int v) { return v; }))
                                     : std::string("missing")) +
          " picked=" + (app.try_state<velmor::mirror::PickedFolders>() ? "managed" : "missing"));
    };
  }
  return velmor::app::fn_main(std::move(o));
}
