// The real window under a private X display with a window manager: what the X server and
// the page report, never a timer.
#include "shell/webview/main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "context/generated_context.hpp"
#include "desktop/policies.hpp"
#include "desktop_session/desktop_session.hpp"
#include "harness/child_process.hpp"
#include "shell/main_thread.hpp"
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
  // Records the request first, under mu_, and then answers by command name. It returns false for
  // any name it does not handle, and the Bridge test table expects the page to get "Command <name>
  // not found" in that case.
  bool invoke(InvokeRequest request, Responder respond) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(request);
    }
    const std::string& cmd = request.command;
    // Echoes the command and its args back as a JSON string, so tests can check that the args
    // crossed the bridge unchanged.
    if (cmd == "default_workspace_root" || cmd == "frame_probe") {
      respond.resolve(json{{"command", cmd}, {"args", request.args}}.dump());
    } else if (cmd == "answer_from_worker") {
      // The responder is copied into a detached thread and resolved there. The page is expected to
      // get "from a worker", so a Responder has to be usable off the GTK main thread.
      std::thread([respond] { respond.resolve("\"from a worker\""); }).detach();
    } else if (cmd == "answer_twice") {
      // Three answers in a row: the Bridge test expects the page to see only the first one (value
      // 1).
      respond.resolve("1");
      respond.resolve("2");
      respond.reject("three");
    } else if (cmd == "answer_never") {
      // The responder goes out of scope unanswered.
    } else if (cmd == "fail_with") {
      // Rejects with the caller's "text" argument, or an empty string if it is absent.
      respond.reject(request.args.value("text", ""));
    } else {
      return false;
    }
    return true;
  }
  // Returns copies of the matching requests, so callers can use them after the lock is released.
  std::vector<InvokeRequest> calls(const std::string& command) const {
    std::lock_guard lock(mu_);
    std::vector<InvokeRequest> out;
    for (const InvokeRequest& c : calls_)
      if (c.command == command) out.push_back(c);
    return out;
  }

 private:
  // Declared mutable so that the const calls() can still lock it.
  mutable std::mutex mu_;
  std::vector<InvokeRequest> calls_;
};

// Filled by the lambdas from recording_hooks(). Tests clear the vectors they check before acting.
// allow_downloads is the answer download_requested gives, and a test that turns it off must turn
// it back on, because this log is shared by all tests.
struct HookLog {
  std::vector<std::string> navigations;
  std::vector<std::string> new_windows;
  std::vector<std::pair<std::string, bool>> downloads_finished;
  std::vector<std::pair<std::string, std::string>> downloads_requested;
  bool allow_downloads = true;
};

class ShellEnvironment : public ::testing::Environment {
 public:
  // Runs once, before any test. It builds a throwaway home for the XDG folders, starts the private
  // desktop, points GTK at it and loads the fixture client context.
  void SetUp() override {
    root = std::make_unique<testing::TempDir>();
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      const fs::path dir = root->path() / name;
      fs::create_directories(dir);
      // Each XDG folder is made owner-only; XDG_RUNTIME_DIR in particular must be mode 0700 under
      // the XDG base directory rules.
      fs::permissions(dir, fs::perms::owner_all);
      setenv(name, dir.c_str(), 1);
    }
    setenv("NO_AT_BRIDGE", "1", 1);
    // Forces the X11 backend, so the window lives on the private X display where xdotool and xprop
    // can reach it.
    setenv("GDK_BACKEND", "x11", 1);
    // On a loaded machine a desktop now and then fails to come up: try again, and if none
    // comes up, end with a failure (a failed environment would read as skipped).
    for (int attempt = 0; attempt < 3 && !(desktop && desktop->ready()); ++attempt) {
      ::testing::TestPartResultArray failures;
      ::testing::ScopedFakeTestPartResultReporter quiet(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
      // Failures raised while a desktop comes up are intercepted rather than failing the run, and
      // printed to stderr, so a failed attempt is only reported.
      desktop = std::make_unique<testing::DesktopSession>();
      for (int i = 0; i < failures.size(); ++i) std::fprintf(stderr, "%s\n", failures.GetTestPartResult(i).message());
    }
    if (!desktop->ready()) {
      std::fprintf(stderr, "no private desktop for the window tests\n");
      // Ends the process at once with a nonzero code. As the comment above says, a failed
      // environment would otherwise read as skipped.
      std::_Exit(1);
    }
    // Exports the desktop session's variables before gtk_init, so GTK connects to the private
    // display and not the machine's.
    for (const auto& [name, value] : desktop->env({})) setenv(name.c_str(), value.c_str(), 1);
    gtk_init(nullptr, nullptr);
    mark_main_thread();
    assets = context::webview_fixture_client();
    // services.assets later points at this assets member, so it has to stay in place for the
    // program's life, which the heap-allocated environment ensures.
    context = std::make_unique<context::GeneratedContext>(context::generated_context(assets, {}));
  }
  // The desktop goes with the program, not with the machine.
  void TearDown() override {
    // The desktop is stopped before the temporary root it uses is removed.
    desktop.reset();
    root.reset();
  }

  std::unique_ptr<testing::TempDir> root;
  std::unique_ptr<testing::DesktopSession> desktop;
  context::AssetTable assets;
  std::unique_ptr<context::GeneratedContext> context;
  TestDispatcher dispatcher;
  HookLog hooks;
};

// gtest takes ownership of the environment. The raw pointer is kept because the hook and invoke
// lambdas are captureless and reach the shared state through it.
ShellEnvironment* env =
    static_cast<ShellEnvironment*>(::testing::AddGlobalTestEnvironment(new ShellEnvironment));

WindowHooks recording_hooks() {
  WindowHooks h;
  h.navigation = [](const std::string& url) {
    env->hooks.navigations.push_back(url);
    return url.rfind("velmor-app:", 0) == 0 || url.rfind("http:", 0) == 0 || url.rfind("about:", 0) == 0;
  };
  h.new_window = [](const std::string& url) { env->hooks.new_windows.push_back(url); };
  // The program's own naming of a download.
  h.download_destination = [](const std::string&, const std::string& suggested) -> std::optional<fs::path> {
    // Downloads are named inside <root>/Downloads using the suggested name, and the tests then
    // check where the file really landed.
    return desktop::safe_download_destination(env->root->path() / "Downloads", suggested);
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
  // Builds the services and hooks fresh on each call; per the SecondCreationReturnsTheSameWindow
  // test, later calls get back the same window.
  WindowServices services;
  services.assets = &env->assets;
  services.content_security_policy = env->context->config.content_security_policy;
  services.access = &env->context->command_access;
  services.invoke = [](InvokeRequest r, Responder respond) {
    return env->dispatcher.invoke(std::move(r), std::move(respond));
  };
  auto window = create_main_window(env->context->config.windows, std::move(services), recording_hooks());
  // Uses EXPECT and returns nullptr on failure, because an ASSERT cannot be used in a function
  // returning a value; callers ASSERT on the pointer instead.
  EXPECT_TRUE(window.ok()) << (window.ok() ? "" : window.error());
  if (!window.ok()) return nullptr;
  WebKitWebView* view = (*window)->web_view();
  // Waits for both the page load and the window being mapped, so tests can go straight to X
  // queries and page calls.
  EXPECT_TRUE(wait_until([&] { return !webkit_web_view_is_loading(view) && gtk_widget_get_mapped((*window)->gtk_window()); }));
  return *window;
}

std::string xid_of(const std::shared_ptr<MainWindow>& w) { return testing::x_window_id(w->gtk_window()); }

// Runs a program on the private desktop and keeps only its standard output.
std::string tool(const std::string& name, const std::vector<std::string>& args) {
  return env->desktop->tool(name, args).out;
}

testing::Geometry geometry(const std::shared_ptr<MainWindow>& w) {
  // A window the desktop cannot find yields a default Geometry, which makes width checks fail
  // instead of throwing.
  return testing::window_geometry(*env->desktop, xid_of(w)).value_or(testing::Geometry{});
}

std::string net_wm_state(const std::shared_ptr<MainWindow>& w) { return tool("xprop", {"-id", xid_of(w), "_NET_WM_STATE"}); }

// The window manager takes requests in order: once it shows the window "above", it has
// dealt with every request made before.
void sync_with_window_manager(const std::shared_ptr<MainWindow>& w) {
  // Sets keep-above and waits until the window manager shows ABOVE, then clears it and waits until
  // it is gone. Because the window manager handles requests in order, this leaves the window as it
  // was and proves every earlier request has been dealt with.
  GtkWindow* win = GTK_WINDOW(w->gtk_window());
  gtk_window_set_keep_above(win, TRUE);
  EXPECT_TRUE(wait_until([&] { return net_wm_state(w).find("ABOVE") != std::string::npos; }));
  gtk_window_set_keep_above(win, FALSE);
  EXPECT_TRUE(wait_until([&] { return net_wm_state(w).find("ABOVE") == std::string::npos; }));
}

// Takes a full-screen shot into the temp root. On failure it returns nullopt, which compares
// unequal to any colour, so a wait_until around it simply tries again.
std::optional<testing::Rgb> screen_pixel(int x, int y) {
  const std::string shot = (env->root->path() / "screen.png").string();
  if (!env->desktop->screenshot(shot)) return std::nullopt;
  return testing::pixel_at(shot, x, y);
}

std::string page_url(WebKitWebView* view) {
  // webkit_web_view_get_uri may return null, for example before anything has loaded; that case
  // becomes "".
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

TEST(MainWindow, OpensAtItsSizeOnTheClientWithItsBackground) {
  auto w = main_window();
  ASSERT_TRUE(w);
  EXPECT_EQ(page_url(w->web_view()), "velmor-app://localhost/index.html");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(w->gtk_window())), "Velmor");
  // Waits for the width first, because the window manager applies the size some time after
  // mapping.
  ASSERT_TRUE(wait_until([&] { return geometry(w).width == 1400; }));
  const testing::Geometry g = geometry(w);
  EXPECT_EQ(g.width, 1400);
  EXPECT_EQ(g.height, 900);
  // The page paints nothing here: the view's background shows.
  const testing::Rgb background{0x16, 0x16, 0x16};
  // Point (1000, 700) from the window's corner falls inside the 1400x900 window; screenshots are
  // retried until the colour matches.
  EXPECT_TRUE(wait_until([&] { return screen_pixel(g.x + 1000, g.y + 700) == background; }));

  // Smaller than the minimum is refused by the window manager and the window alike.
  tool("xdotool", {"windowsize", xid_of(w), "600", "400"});
  // Makes sure the resize request has been handled before the geometry is read.
  sync_with_window_manager(w);
  const testing::Geometry small = geometry(w);
  EXPECT_GE(small.width, 1024);
  EXPECT_GE(small.height, 700);
}

TEST(MainWindow, ADebugBuildOffersTheInspectorWhenTheConfigurationLeavesItUnset) {
#ifdef NDEBUG
  GTEST_SKIP() << "a release build has no inspector";
#endif
  // The default-inspector case only means something if the fixture configuration leaves devtools
  // unset.
  ASSERT_FALSE(env->context->config.windows.at(0).devtools.has_value());
  auto w = main_window();
  ASSERT_TRUE(w);
  EXPECT_TRUE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(w->web_view())));
}

TEST(MainWindow, SecondCreationReturnsTheSameWindow) {
  auto first = main_window();
  auto second = main_window();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(all_windows().size(), 1u);
  EXPECT_EQ(find_window("main").get(), first.get());
  // Window lookup is case-sensitive: "Main" finds nothing.
  EXPECT_EQ(find_window("Main"), nullptr);
}

TEST(MainWindow, PolicyRunsHashedScriptsOnly) {
  auto w = main_window();
  ASSERT_TRUE(w);
  // A module script runs once it and the document are in, which can come after the load
  // the window waits for: give it a bounded while.
  const json ran = page_value(w->web_view(),
                              "for (let i = 0; i < 100 && window.__moduleRan !== true; i++)"
                              "  await new Promise(r => setTimeout(r, 50));"
                              "return [window.__hashedRan === true, window.__unlistedRan === true, "
                              "window.__moduleRan === true];");
  // The hashed inline script and the module run; the unlisted script is blocked.
  EXPECT_EQ(ran, json::array({true, false, true}));
}


// What the page's promise gave: {"ok": true, "value": ...} or {"ok": false, "error": "..."}.
json invoke_from_page(WebKitWebView* view, const std::string& command, const json& args = json::object()) {
  // The page body gets the command and args as the JSON value args. A rejected promise is caught
  // and returned as {ok:false, error}, so both outcomes come back as data.
  return page_value(view,
                    "try { return { ok: true, value: await window.__VELMOR__.invoke(args.cmd, args.args) }; }"
                    " catch (e) { return { ok: false, error: e }; }",
                    json{{"cmd", command}, {"args", args}});
}

TEST(Bridge, CallsPassTheCommandAccessAndGetOneAnswer) {
  auto w = main_window();
  ASSERT_TRUE(w);
  struct Case {
    std::string command;
    json answer;
  };
  // Kept in one constant because the opener case checks the same text twice: here and in the
  // dispatcher check below.
  const json rejected_acl = "Command plugin:opener|open_url not allowed by ACL";
  const Case cases[] = {
      // The program's own names pass without a grant; the handler decides.
      {"default_workspace_root",
       {{"ok", true}, {"value", {{"command", "default_workspace_root"}, {"args", {{"k", "v"}}}}}}},
      {"no_such_command", {{"ok", false}, {"error", "Command no_such_command not found"}}},
      // Plug-in commands need a grant to the window.
      {"plugin:opener|open_url", {{"ok", false}, {"error", rejected_acl}}},
      {"plugin:fs|read_file", {{"ok", false}, {"error", "Command plugin:fs|read_file not allowed by ACL"}}},
      {"plugin:nothing|here", {{"ok", false}, {"error", "Command plugin:nothing|here not allowed by ACL"}}},
      // However the handler answers, the page sees exactly one answer.
      {"answer_from_worker", {{"ok", true}, {"value", "from a worker"}}},
      {"answer_twice", {{"ok", true}, {"value", 1}}},
      {"answer_never", {{"ok", false}, {"error", "the command ended without an answer"}}},
      {"fail_with", {{"ok", false}, {"error", "it broke: \"quoted\"\n</script>"}}},
  };
  for (const Case& c : cases) {
    json args = {{"k", "v"}};
    // fail_with rejects with its "text" argument. That text holds a quote, a newline and
    // "</script>", and must come back to the page unchanged.
    if (c.command == "fail_with") args = {{"text", "it broke: \"quoted\"\n</script>"}};
    EXPECT_EQ(invoke_from_page(w->web_view(), c.command, args), c.answer) << c.command;
  }
  // ACL-refused commands are stopped before the dispatcher: no call for them was ever recorded.
  EXPECT_TRUE(env->dispatcher.calls("plugin:opener|open_url").empty());
  EXPECT_TRUE(env->dispatcher.calls("plugin:fs|read_file").empty());

  // The request carries what the relay saw of the calling frame.
  const auto seen = env->dispatcher.calls("default_workspace_root");
  ASSERT_FALSE(seen.empty());
  // back() is the most recent call, which comes from the last default_workspace_root case in the
  // loop above.
  EXPECT_EQ(seen.back().origin, "velmor-app://localhost");
  EXPECT_EQ(seen.back().url, "velmor-app://localhost/index.html");
  EXPECT_EQ(seen.back().window, "main");
  EXPECT_EQ(seen.back().webview, "main");
  EXPECT_TRUE(seen.back().main_frame);
}

TEST(Bridge, EventsArriveAsDataInTheListenersOfTheirName) {
  auto w = main_window();
  ASSERT_TRUE(w);
  WebKitWebView* view = w->web_view();
  page_value(view,
             "window.__got = [];"
             "window.__stopA = await window.__VELMOR__.listen('sync://a', (e) => window.__got.push(['a', e.payload]));"
             "await window.__VELMOR__.listen('sync://b', (e) => window.__got.push(['b', e.payload]));"
             "return true;");
  // The text gathers characters that break naive embedding in a script or JSON: quotes, a newline,
  // "</script>", an HTML comment opener, U+2028/U+2029, template syntax and a backslash.
  const json payload = {{"game_id", "g1"},
                        {"text", "quote \" newline \n </script> <!-- sep \u2028 \u2029 end ${x} `tick` \\"},
                        {"n", 1.5},
                        {"list", {nullptr, true}}};
  w->emit("sync://a", payload.dump());
  w->emit("sync://unheard", "{}");
  ASSERT_TRUE(wait_until([&] { return page_value(view, "return window.__got.length;") == 1; }));
  EXPECT_EQ(page_value(view, "return window.__got;"), json::array({json::array({"a", payload})}));

  // After unlisten nothing more arrives for that name; a later event on another name
  // shows the earlier one was passed over, not late.
  page_value(view, "await window.__stopA(); return true;");
  w->emit("sync://a", "1");
  w->emit("sync://b", "2");
  ASSERT_TRUE(wait_until([&] { return page_value(view, "return window.__got.length;") == 2; }));
  EXPECT_EQ(page_value(view, "return window.__got[1];"), json::array({"b", 2}));

  // The page's own emit and emit_to reach the listeners of the window.
  page_value(view, "await window.__VELMOR__.emit('sync://b', {from: 'page'}); return true;");
  page_value(view, "await window.__VELMOR__.emitTo('main', 'sync://b', 'to main'); return true;");
  // emitTo a window named "other" reaches no listener in this window.
  page_value(view, "await window.__VELMOR__.emitTo('other', 'sync://b', 'lost'); return true;");
  // A host event sent last acts as a marker: when it arrives as the fifth entry, the "lost" event
  // would already have shown up if it had been delivered.
  w->emit("sync://b", "\"last\"");
  ASSERT_TRUE(wait_until([&] { return page_value(view, "return window.__got.length;") == 5; }));
  EXPECT_EQ(page_value(view, "return window.__got.slice(2);"),
            json::parse(R"([["b", {"from": "page"}], ["b", "to main"], ["b", "last"]])"));
}

TEST(Bridge, FramesReachTheCommandsOnlyFromTheAppOrigin) {
  auto w = main_window();
  ASSERT_TRUE(w);
  WebKitWebView* view = w->web_view();
  testing::LoopbackServer server;
  // A foreign frame tries the page's message protocol on its parent and reports back.
  server.route("/xframe", {"text/html",
                           "<!doctype html><script>"
                           "top.postMessage({ __velmor: 'call', id: 1, cmd: 'xorigin_probe', args: {} }, '*');"
                           "parent.postMessage({ xframe: { api: typeof window.__VELMOR__,"
                           " handler: typeof (window.webkit && window.webkit.messageHandlers &&"
                           " window.webkit.messageHandlers.velmor) } }, '*');"
                           "</script>",
                           {}});
  // The wait helper adds an iframe and resolves on the first message carrying the given key. The
  // same-origin /frame.html is expected to send frameReport with the result of its frame_probe
  // call.
  const json reports = page_value(
      view,
      "const wait = (key, src) => new Promise((resolve) => {"
      "  window.addEventListener('message', (e) => { if (e.data && e.data[key]) resolve(e.data[key]); });"
      "  const f = document.createElement('iframe'); f.src = src; document.body.appendChild(f); });"
      "const same = await wait('frameReport', '/frame.html');"
      "const foreign = await wait('xframe', args.foreign);"
      "return { same, foreign };",
      json{{"foreign", server.origin() + "/xframe"}});
  EXPECT_EQ(reports["same"]["ok"], true) << reports.dump();
  EXPECT_EQ(reports["same"]["value"]["command"], "frame_probe");
  EXPECT_EQ(reports["foreign"], json({{"api", "undefined"}, {"handler", "undefined"}}));

  // A call made after the foreign frame's attempt answers: the attempt was dropped, not slow.
  EXPECT_EQ(invoke_from_page(view, "default_workspace_root")["ok"], true);
  EXPECT_TRUE(env->dispatcher.calls("xorigin_probe").empty());
  const auto frame_calls = env->dispatcher.calls("frame_probe");
  ASSERT_EQ(frame_calls.size(), 1u);
  // Calls from the same-origin iframe are passed on, but marked as not coming from the main frame.
  EXPECT_FALSE(frame_calls[0].main_frame);
  EXPECT_EQ(frame_calls[0].url, "velmor-app://localhost/frame.html");
  EXPECT_EQ(frame_calls[0].origin, "velmor-app://localhost");
}


TEST(MainWindow, RefusedNavigationLeavesThePageWhereItWas) {
  auto w = main_window();
  ASSERT_TRUE(w);
  WebKitWebView* view = w->web_view();
  env->hooks.navigations.clear();
  // An ftp URL fails every prefix in recording_hooks, so the navigation hook refuses it.
  page_value(view, "location = 'ftp://x/'; return true;");
  ASSERT_TRUE(wait_until([&] { return !env->hooks.navigations.empty(); }));
  EXPECT_EQ(env->hooks.navigations, std::vector<std::string>{"ftp://x/"});
  EXPECT_EQ(page_value(view, "return location.href;"), "velmor-app://localhost/index.html");
  // __hashedRan is set by the index page's script, so it being still set shows the document was
  // never replaced.
  EXPECT_EQ(page_value(view, "return window.__hashedRan === true;"), true);  // the same document
}

// Clicks a link of the fixture page by its id, with keys held.
void click_link(const std::shared_ptr<MainWindow>& w, const std::string& id, const std::vector<std::string>& keys,
                int button) {
  // Aims 5 CSS pixels inside the link's left edge, at half its height. get<int> truncates the
  // fractional coordinates.
  const json box = page_value(w->web_view(),
                              "const r = document.getElementById(args.id).getBoundingClientRect();"
                              "return [r.left + 5, r.top + r.height / 2];",
                              json{{"id", id}});
  // Page coordinates become screen coordinates by adding the window's x and y.
  const testing::Geometry g = geometry(w);
  std::vector<std::string> argv = {"mousemove", std::to_string(g.x + box[0].get<int>()),
                                   std::to_string(g.y + box[1].get<int>())};
  // One xdotool chain: move, press every key, click, release the keys in the same order.
  for (const std::string& k : keys) argv.insert(argv.end(), {"keydown", k});
  argv.insert(argv.end(), {"click", std::to_string(button)});
  for (const std::string& k : keys) argv.insert(argv.end(), {"keyup", k});
  tool("xdotool", argv);
}

int visible_toplevels() {
  int n = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_TOPLEVEL) ++n;
  // g_list_free frees only the list, not the windows in it.
  g_list_free(all);
  return n;
}

TEST(MainWindow, NewWindowsAndModifiedClicksGoToTheHookAndNeverNavigate) {
  auto w = main_window();
  ASSERT_TRUE(w);
  const std::string route = "velmor-app://localhost/play/42?tab=code#top";
  const std::string external = "https://example.invalid/a%20b?q=1&r=%22x%22";
  struct Case {
    std::string link;
    std::vector<std::string> keys;
    int button;
    std::string url;
  };
  // The "blank-" links target a new window; the "plain-" links are made into new-window requests
  // by ctrl, by shift, or by button 2 (the middle button under X).
  const Case cases[] = {
      {"blank-route", {}, 1, route},          {"plain-route", {"ctrl"}, 1, route},
      {"plain-route", {"shift"}, 1, route},   {"plain-route", {}, 2, route},
      {"blank-external", {}, 1, external},    {"plain-external", {"ctrl"}, 1, external},
  };
  for (const Case& c : cases) {
    env->hooks.new_windows.clear();
    env->hooks.navigations.clear();
    click_link(w, c.link, c.keys, c.button);
    ASSERT_TRUE(wait_until([&] { return !env->hooks.new_windows.empty(); })) << c.link << " " << c.button;
    EXPECT_EQ(env->hooks.new_windows, std::vector<std::string>{c.url}) << c.link;
    EXPECT_TRUE(env->hooks.navigations.empty()) << c.link;
    EXPECT_EQ(page_value(w->web_view(), "return location.href;"), "velmor-app://localhost/index.html") << c.link;
    // No second toplevel appears: the request goes only to the hook.
    EXPECT_EQ(visible_toplevels(), 1) << c.link;
  }
}

TEST(MainWindow, DownloadsGoWhereTheHookSaysAndReportTheirEnd) {
  auto w = main_window();
  ASSERT_TRUE(w);
  testing::LoopbackServer server;
  // The suggested filename climbs out of its folder. The test checks the file still lands directly
  // in Downloads and that nothing named x is written at the temp root.
  server.route("/report", {"application/octet-stream", "payload bytes",
                           {{"Content-Disposition", "attachment; filename=\"../../x\""}}});
  const fs::path downloads = env->root->path() / "Downloads";

  env->hooks.allow_downloads = true;
  env->hooks.downloads_finished.clear();
  env->hooks.downloads_requested.clear();
  // Navigating to the attachment starts a download rather than leaving the page, which the
  // location check below confirms.
  page_value(w->web_view(), "location = args.url; return true;", json{{"url", server.origin() + "/report"}});
  ASSERT_TRUE(wait_until([&] { return !env->hooks.downloads_finished.empty(); }));
  EXPECT_EQ(env->hooks.downloads_finished[0], std::make_pair(server.origin() + "/report", true));
  ASSERT_EQ(env->hooks.downloads_requested.size(), 1u);
  const fs::path saved = env->hooks.downloads_requested[0].second;
  EXPECT_EQ(saved.parent_path(), downloads);
  EXPECT_EQ(testing::read_file(saved), "payload bytes");
  EXPECT_FALSE(fs::exists(env->root->path() / "x"));
  EXPECT_EQ(page_value(w->web_view(), "return location.href;"), "velmor-app://localhost/index.html");

  // A refused download writes nothing and has no end to report.
  fs::remove_all(downloads);
  env->hooks.allow_downloads = false;
  env->hooks.downloads_finished.clear();
  env->hooks.downloads_requested.clear();
  page_value(w->web_view(), "location = args.url; return true;", json{{"url", server.origin() + "/report"}});
  ASSERT_TRUE(wait_until([&] { return !env->hooks.downloads_requested.empty(); }));
  // A call to the page after the refusal: the refusal has been dealt with by then.
  EXPECT_EQ(page_value(w->web_view(), "return location.href;"), "velmor-app://localhost/index.html");
  EXPECT_TRUE(env->hooks.downloads_finished.empty());
  EXPECT_FALSE(fs::exists(downloads / "x"));
  // Turns downloads back on, since this log is shared with the other tests.
  env->hooks.allow_downloads = true;
}

// Encodes every byte, letters included, as %XX in upper-case hex; for example "a." becomes
// "%61%2E". This is the form used after UTF-8'' in a filename* parameter.
std::string percent_encoded(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// The engine saves a download under its name with a temporary suffix, then renames it:
// a name near the file system's limit has to leave room for that suffix too.
TEST(MainWindow, ADownloadWithALongNameArrivesWholeUnderItsShortenedName) {
  auto w = main_window();
  ASSERT_TRUE(w);
  std::string letters;
  // 150 copies of a two-byte sequence give 300 bytes; with ".txt" the name is 304 bytes.
  for (int i = 0; i < 150; ++i) letters += "\xC3\xA9";
  const std::string names[] = {
      std::string(296, 'a') + ".txt",  // 300 bytes
      std::string(243, 'b') + ".txt",  // 247 bytes: fits the file system, not with the engine's suffix
      letters + ".txt",                // 304 bytes of two-byte letters
  };
  std::string body;
  // Builds a body of at least 256 KiB, so the download writes its temporary file in more than one
  // step.
  for (int i = 0; body.size() < 256 * 1024; ++i) body += "line " + std::to_string(i) + "\n";
  testing::LoopbackServer server;
  const fs::path downloads = env->root->path() / "Downloads";
  for (const std::string& name : names) {
    SCOPED_TRACE(std::to_string(name.size()) + " bytes: " + name.substr(0, 12));
    // Empties Downloads before each name, so exactly one file is expected afterwards.
    fs::remove_all(downloads);
    server.route("/long", {"application/octet-stream", body,
                           {{"Content-Disposition", "attachment; filename*=UTF-8''" + percent_encoded(name)}}});
    env->hooks.downloads_finished.clear();
    env->hooks.downloads_requested.clear();
    page_value(w->web_view(), "location = args.url; return true;", json{{"url", server.origin() + "/long"}});
    ASSERT_TRUE(wait_until([&] { return !env->hooks.downloads_finished.empty(); }));
    EXPECT_TRUE(env->hooks.downloads_finished[0].second);
    ASSERT_EQ(env->hooks.downloads_requested.size(), 1u);
    const fs::path asked = env->hooks.downloads_requested[0].second;

    std::vector<fs::path> arrived;
    if (fs::is_directory(downloads))
      for (const auto& entry : fs::directory_iterator(downloads)) arrived.push_back(entry.path());
    EXPECT_EQ(arrived.size(), 1u) << "saved as " << asked;
    // Skips the remaining checks, which index arrived[0], when the count is already wrong.
    if (arrived.size() != 1) continue;
    const std::string saved = arrived[0].filename().string();
    EXPECT_EQ(arrived[0], asked);
    // 255 bytes is the usual name limit of Linux file systems.
    EXPECT_LE(saved.size(), 255u);
    EXPECT_TRUE(saved.ends_with(".txt")) << saved;
    // The saved name must be a cut-down start of the served name, keeping ".txt"; for example 300
    // "a" bytes shorten to a run of "a" plus ".txt".
    EXPECT_TRUE(name.starts_with(saved.substr(0, saved.size() - 4))) << saved;
    const std::string got = testing::read_file(arrived[0]);
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "the saved bytes differ from the served ones";
  }
}

TEST(MainWindow, ZoomScalesThePage) {
  auto w = main_window();
  ASSERT_TRUE(w);
  const int before = page_value(w->web_view(), "return innerWidth;").get<int>();
  w->set_zoom(1.1);
  ASSERT_TRUE(wait_until([&] { return page_value(w->web_view(), "return innerWidth;") != before; }));
  // innerWidth is measured in CSS pixels and shrinks by the zoom factor; for example 1400 becomes
  // about 1273, with one pixel of slack.
  EXPECT_NEAR(page_value(w->web_view(), "return innerWidth;").get<double>(), before / 1.1, 1.0);
  w->set_zoom(1.0);
  // Zoom 1.0 must bring back the exact starting width.
  ASSERT_TRUE(wait_until([&] { return page_value(w->web_view(), "return innerWidth;") == before; }));
}

TEST(MainWindow, FullscreenIsTheLastRequestUntilTheWindowManagerAnswers) {
  auto w = main_window();
  ASSERT_TRUE(w);
  ASSERT_FALSE(w->is_fullscreen());
  const std::string start = net_wm_state(w);
  ASSERT_EQ(start.find("FULLSCREEN"), std::string::npos) << start;

  // Two quick toggles, as the view action does them.
  w->set_fullscreen(!w->is_fullscreen());
  // is_fullscreen reports the last request at once, before the window manager has answered.
  EXPECT_TRUE(w->is_fullscreen());
  w->set_fullscreen(!w->is_fullscreen());
  EXPECT_FALSE(w->is_fullscreen());
  // After the window manager has handled both toggles, its state matches where it started.
  sync_with_window_manager(w);
  EXPECT_EQ(net_wm_state(w), start);
  EXPECT_FALSE(w->is_fullscreen());

  // One toggle is confirmed by the window manager and then read from it.
  w->set_fullscreen(true);
  ASSERT_TRUE(wait_until([&] { return net_wm_state(w).find("FULLSCREEN") != std::string::npos; }));
  // Once the window manager shows FULLSCREEN, is_fullscreen reads that state.
  EXPECT_TRUE(w->is_fullscreen());
  w->set_fullscreen(false);
  ASSERT_TRUE(wait_until([&] { return net_wm_state(w) == start; }));
  EXPECT_FALSE(w->is_fullscreen());
}


TEST(MainWindow, WebDataOfThePagesSurvivesARestart) {
  testing::TempDir data;
  // Each run starts the host program in a child process. HOME and XDG_DATA_HOME point into data,
  // so successive runs share web data like restarts of the window; the output is the JSON answer
  // plus a newline.
  auto run = [&](const std::string& where, const std::string& body) {
    auto child_env = env->desktop->env(testing::environment_without_user_folders());
    child_env["HOME"] = data.path().string();
    child_env["XDG_DATA_HOME"] = (data.path() / "data").string();
    child_env["NO_AT_BRIDGE"] = "1";
    testing::ChildProcess host(VELMOR_WEBVIEW_HOST, {where, body}, child_env);
    // A run must exit with 0 within 60 seconds; its stderr is shown on failure.
    EXPECT_EQ(host.wait(60s), 0) << host.all_stderr();
    return host.all_stdout();
  };
  // A sign-in kept as a cookie of a web page, or in the client's own storage.
  EXPECT_EQ(run("http", "document.cookie = 'velmor_probe=kept; max-age=86400; path=/'; return document.cookie;"),
            "\"velmor_probe=kept\"\n");
  EXPECT_EQ(run("app", "localStorage.setItem('probe', 'kept'); return localStorage.getItem('probe');"), "\"kept\"\n");
  // The web data lives where the program keeps it, cookies in SQLite.
  EXPECT_TRUE(fs::exists(data.path() / "data" / "ai.velmor.studio" / "cookies.sqlite"));

  // Fresh processes read back the cookie and the storage item written by the first pair of runs.
  EXPECT_EQ(run("http", "return document.cookie;"), "\"velmor_probe=kept\"\n");
  EXPECT_EQ(run("app", "return localStorage.getItem('probe');"), "\"kept\"\n");
}

}  // namespace
}  // namespace velmor::shell
