// The real window under a private X display with a window manager: what the X server and
// the page report, never a timer.
#include "shell/webview/main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "context/generated_context.hpp"
#include "shell/webview/gui_support.hpp"
#include "support/temp_dir.hpp"

namespace velmor::context {
AssetTable webview_fixture_client();
}

namespace velmor::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::page_value;
using testing::wait_until;

struct Call {
  InvokeRequest request;
};

// The command side of the tests: records every call that reached it and answers a few
// names in the ways a real handler may (at once, from another thread, twice, never).
class TestDispatcher {
 public:
  bool invoke(InvokeRequest request, Responder respond) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(request);
    }
    const std::string& cmd = request.command;
    if (cmd == "default_workspace_root" || cmd == "frame_probe") {
      respond.resolve(json{{"command", cmd}, {"args", request.args}}.dump());
    } else if (cmd == "answer_from_worker") {
      std::thread([respond] { respond.resolve("\"from a worker\""); }).detach();
    } else if (cmd == "answer_twice") {
      respond.resolve("1");
      respond.resolve("2");
      respond.reject("three");
    } else if (cmd == "answer_never") {
      // The responder goes out of scope unanswered.
    } else if (cmd == "fail_with") {
      respond.reject(request.args.value("text", ""));
    } else {
      return false;
    }
    return true;
  }
  std::vector<InvokeRequest> calls(const std::string& command) const {
    std::lock_guard lock(mu_);
    std::vector<InvokeRequest> out;
    for (const InvokeRequest& c : calls_)
      if (c.command == command) out.push_back(c);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<InvokeRequest> calls_;
};

struct HookLog {
  std::vector<std::string> navigations;
  std::vector<std::string> new_windows;
  std::vector<std::pair<std::string, bool>> downloads_finished;
  std::vector<std::pair<std::string, std::string>> downloads_requested;
  bool allow_downloads = true;
};

class ShellEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root = std::make_unique<testing::TempDir>();
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      const fs::path dir = root->path() / name;
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms::owner_all);
      setenv(name, dir.c_str(), 1);
    }
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    display = std::make_unique<testing::PrivateDisplay>();
    gtk_init(nullptr, nullptr);
    assets = context::webview_fixture_client();
    context = std::make_unique<context::GeneratedContext>(context::generated_context(assets, {}));
  }

  std::unique_ptr<testing::TempDir> root;
  std::unique_ptr<testing::PrivateDisplay> display;
  context::AssetTable assets;
  std::unique_ptr<context::GeneratedContext> context;
  TestDispatcher dispatcher;
  HookLog hooks;
};

ShellEnvironment* env =
    static_cast<ShellEnvironment*>(::testing::AddGlobalTestEnvironment(new ShellEnvironment));

WindowHooks recording_hooks() {
  WindowHooks h;
  h.navigation = [](const std::string& url) {
    env->hooks.navigations.push_back(url);
    return url.rfind("velmor-app:", 0) == 0 || url.rfind("http:", 0) == 0 || url.rfind("about:", 0) == 0;
  };
  h.new_window = [](const std::string& url) { env->hooks.new_windows.push_back(url); };
  h.download_destination = [](const std::string&, const std::string& suggested) -> std::optional<fs::path> {
    return env->root->path() / "Downloads" / fs::path(suggested).filename();
  };
  h.download_requested = [](const std::string& url, const std::string& destination) {
    env->hooks.downloads_requested.emplace_back(url, destination);
    return env->hooks.allow_downloads;
  };
  h.download_finished = [](const std::string& url, bool ok) { env->hooks.downloads_finished.emplace_back(url, ok); };
  return h;
}

// The one window of the process, loaded with the fixture client.
std::shared_ptr<MainWindow> main_window() {
  WindowServices services;
  services.assets = &env->assets;
  services.content_security_policy = env->context->config.content_security_policy;
  services.access = &env->context->command_access;
  services.invoke = [](InvokeRequest r, Responder respond) {
    return env->dispatcher.invoke(std::move(r), std::move(respond));
  };
  auto window = create_main_window(env->context->config.windows, std::move(services), recording_hooks());
  EXPECT_TRUE(window.ok()) << (window.ok() ? "" : window.error());
  if (!window.ok()) return nullptr;
  WebKitWebView* view = (*window)->web_view();
  EXPECT_TRUE(wait_until([&] { return !webkit_web_view_is_loading(view) && gtk_widget_get_mapped((*window)->gtk_window()); }));
  return *window;
}

unsigned long xid_of(const std::shared_ptr<MainWindow>& w) { return testing::x_window_id(w->gtk_window()); }

std::string page_url(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

TEST(MainWindow, OpensAtItsSizeOnTheClientWithItsBackground) {
  auto w = main_window();
  ASSERT_TRUE(w);
  EXPECT_EQ(page_url(w->web_view()), "velmor-app://localhost/index.html");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(w->gtk_window())), "Velmor");
  ASSERT_TRUE(wait_until([&] { return testing::x_geometry(xid_of(w)).width == 1400; }));
  const testing::XGeometry g = testing::x_geometry(xid_of(w));
  EXPECT_EQ(g.width, 1400);
  EXPECT_EQ(g.height, 900);
  // The page paints nothing here: the view's background shows.
  EXPECT_TRUE(wait_until([&] { return testing::screen_pixel(g.x + 1000, g.y + 700) == "#161616"; }))
      << testing::screen_pixel(g.x + 1000, g.y + 700);

  // Smaller than the minimum is refused by the window manager and the window alike.
  testing::run_program({"xdotool", "windowsize", std::to_string(xid_of(w)), "600", "400"});
  wait_until([&] { return testing::x_geometry(xid_of(w)).width != 1400; }, 2s);
  const testing::XGeometry small = testing::x_geometry(xid_of(w));
  EXPECT_GE(small.width, 1024);
  EXPECT_GE(small.height, 700);
}

TEST(MainWindow, SecondCreationReturnsTheSameWindow) {
  auto first = main_window();
  auto second = main_window();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(all_windows().size(), 1u);
  EXPECT_EQ(find_window("main").get(), first.get());
  EXPECT_EQ(find_window("Main"), nullptr);
}

TEST(MainWindow, PolicyRunsHashedScriptsOnly) {
  auto w = main_window();
  ASSERT_TRUE(w);
  const json ran = page_value(w->web_view(),
                              "return [window.__hashedRan === true, window.__unlistedRan === true, "
                              "window.__moduleRan === true];");
  EXPECT_EQ(ran, json::array({true, false, true}));
}

}  // namespace
}  // namespace velmor::shell
