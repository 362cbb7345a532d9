// The plug-in commands as the page calls them, through the real window, bridge and
// command access, on a private desktop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <set>

#include "app/wiring.hpp"
#include "context/generated_context.hpp"
#include "desktop_session/desktop_session.hpp"
#include "fake_update_server/fake_update_server.hpp"
#include "recording_opener/recording_opener.hpp"
#include "shell/plugins/components.hpp"
#include "shell/plugins/plugin_commands.hpp"
#include "shell/webview/gui_support.hpp"
#include "support/temp_dir.hpp"

namespace velmor::context {
// The page assets that the window is built from, passed to generated_context below.
AssetTable webview_fixture_client();
}

namespace velmor::shell::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::wait_until;

// Members are destroyed in reverse order, so after the destructor body runs the app, runtime,
// opener and desktop go in turn, and the temporary root goes last.
struct Env {
  testing::TempDir root;
  std::unique_ptr<testing::DesktopSession> desktop;
  std::unique_ptr<testing::RecordingOpener> opener;
  std::unique_ptr<rt::Runtime> runtime;
  std::unique_ptr<Application> app;
  std::shared_ptr<MainWindow> window;

  Env() {
    // Each XDG folder lies inside the temporary root with owner-only permissions, so the program's
    // data, settings, cache and runtime files stay inside this run.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      const fs::path dir = root.path() / name;
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms::owner_all);
      setenv(name, dir.c_str(), 1);
    }
    setenv("NO_AT_BRIDGE", "1", 1);
    // X11 gives the window an X id, which xprop_state needs. The accessibility bridge is turned
    // off.
    setenv("GDK_BACKEND", "x11", 1);
    desktop = std::make_unique<testing::DesktopSession>();
    // Exports the private desktop's variables so GTK and the tools run below connect to it.
    for (const auto& [name, value] : desktop->env({})) setenv(name.c_str(), value.c_str(), 1);
    // Registered for https links under the private data and config folders, so shell open launches
    // are recorded in opened.log, which the tests read through launches().
    opener = std::make_unique<testing::RecordingOpener>(root / "XDG_DATA_HOME", root / "XDG_CONFIG_HOME",
                                                        root / "opened.log",
                                                        std::vector<std::string>{"x-scheme-handler/https"});
    runtime = std::make_unique<rt::Runtime>();
    Builder builder;
    // The update check talks to loopback only: an endpoint where nothing listens.
    UpdaterSettings updates;
    updates.endpoints = {testing::FakeUpdateServer::dead_origin() + "/{{target}}/{{arch}}/{{current_version}}"};
    // plugin:app|version is expected to answer with this value in the tests below.
    updates.current_version = "1.1.338";
    updates.program = root / "velmor";
    updates.allow_loopback_http = true;
    // Only the shell, updater and process components are installed, which decides which plug-in
    // groups get an answer.
    builder.component(shell_open_component()).component(updater_component(updates)).component(process_component());
    builder.invoke_handler(app::invoke_dispatch(*runtime));
    // A failed build or window creation throws with its error text, so setup stops with the reason
    // instead of running tests against nothing.
    auto built = std::move(builder).build(context::generated_context(context::webview_fixture_client(), {}));
    if (!built) throw std::runtime_error(built.error());
    app = std::move(built).value();
    auto made = app::create_main_window(*app);
    if (!made) throw std::runtime_error(made.error());
    window = *made;
    // Tests start only once the page has loaded and the window is mapped, so invoke and xprop have
    // a live target.
    wait_until([&] { return !webkit_web_view_is_loading(window->web_view()) && gtk_widget_get_mapped(window->gtk_window()); });
  }
  // In the program's order: the windows first, while the application they call back is there.
  ~Env() {
    window.reset();
    // Closes any remaining windows before the members, including the application, are destroyed.
    destroy_all_windows();
  }
};

// The window outlives every test and is taken down, desktop last, when the program ends.
class PageEnvironment : public ::testing::Environment {
 public:
  // Runs once after all tests, taking down the window and desktop in the order set by Env's
  // destructor and member order.
  void TearDown() override { env.reset(); }
  std::unique_ptr<Env> env;
};

// Registered during static initialisation; gtest owns the environment from then on.
PageEnvironment* const page_environment =
    static_cast<PageEnvironment*>(::testing::AddGlobalTestEnvironment(new PageEnvironment));

Env& env() {
  // Built on the first call, so the desktop and window start only when a test here runs.
  if (!page_environment->env) page_environment->env = std::make_unique<Env>();
  return *page_environment->env;
}

// The page's call: {"ok": answer} or {"err": text}.
json invoke(const std::string& cmd, const json& args = json::object()) {
  // A rejection is turned into a string, so a refusal compares as a plain {"err": text} value.
  return testing::page_value(env().window->web_view(),
                             "try { return { ok: await window.__VELMOR__.invoke(args.cmd, args.args) }; }"
                             " catch (e) { return { err: String(e) }; }",
                             json{{"cmd", cmd}, {"args", args}});
}

std::string xprop_state() {
  // _NET_WM_STATE lists flags such as FULLSCREEN and MAXIMIZED_VERT; comparing the whole text
  // shows a toggle left nothing else behind.
  return env().desktop->tool("xprop", {"-id", testing::x_window_id(env().window->gtk_window()), "_NET_WM_STATE"}).out;
}

TEST(PageCommands, ShellOpenReachesTheUrlHandlerOnlyForAllowedTargets) {
  // Open answers null at once, while the launch arrives later, hence the wait.
  EXPECT_EQ(invoke("plugin:shell|open", {{"path", "https://velmor.example/docs"}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(env().opener->wait_for_launches(1));
  // An upper-case scheme, a path, a file URL and an empty mailto all fail the open rule; the
  // single recorded launch below shows none of them reached the opener.
  for (const char* refused : {"file:///etc/passwd", "/etc/passwd", "HTTPS://x.y", "mailto:"})
    EXPECT_EQ(invoke("plugin:shell|open", {{"path", refused}}), json({{"err", "the target is not allowed to be opened"}}))
        << refused;
  // Naming a program in "with" is refused even though the target itself would be allowed.
  EXPECT_EQ(invoke("plugin:shell|open", {{"path", "https://velmor.example"}, {"with", "sh"}}),
            json({{"err", "opening with a named program is not allowed"}}));
  const auto launches = env().opener->launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0], std::vector<std::string>{"https://velmor.example/docs"});
}

TEST(PageCommands, AppWindowAndPathAnswers) {
  EXPECT_EQ(invoke("plugin:app|version"), json({{"ok", "1.1.338"}}));
  EXPECT_EQ(invoke("plugin:app|identifier"), json({{"ok", "ai.velmor.studio"}}));
  GdkWindow* gdk = gtk_widget_get_window(env().window->gtk_window());
  EXPECT_EQ(invoke("plugin:window|inner_size"),
            json({{"ok", {{"width", gdk_window_get_width(gdk)}, {"height", gdk_window_get_height(gdk)}}}}));
  EXPECT_EQ(invoke("plugin:window|title"), json({{"ok", "Velmor"}}));
  // Joining also normalises, so "velmor/../x.png" after "/games" becomes "/games/x.png".
  EXPECT_EQ(invoke("plugin:path|join", {{"paths", {"/games", "velmor", "../x.png"}}}), json({{"ok", "/games/x.png"}}));
  // A single string where an array is expected is an argument error that names both the field and
  // the command.
  EXPECT_EQ(invoke("plugin:path|join", {{"paths", "/games"}}),
            json({{"err", "invalid args `paths` for command `join`"}}));
}

TEST(PageCommands, FullscreenOnAndOffRestoresTheWindowState) {
  const std::string before = xprop_state();
  EXPECT_EQ(invoke("plugin:window|set_fullscreen", {{"value", true}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(wait_until([] { return xprop_state().find("FULLSCREEN") != std::string::npos; }));
  EXPECT_EQ(invoke("plugin:window|is_fullscreen"), json({{"ok", true}}));
  EXPECT_EQ(invoke("plugin:window|set_fullscreen", {{"value", false}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(wait_until([] { return xprop_state().find("FULLSCREEN") == std::string::npos; }));
  // Matching the state from before proves that turning fullscreen off restores the window, not
  // merely that FULLSCREEN went away.
  EXPECT_EQ(xprop_state(), before);
}

TEST(PageCommands, ToggleMaximizeComesBackAndTheInspectorOpensAndClosesInADebugBuild) {
  const std::string before = xprop_state();
  EXPECT_EQ(invoke("plugin:window|internal_toggle_maximize"), json({{"ok", nullptr}}));
  ASSERT_TRUE(wait_until([] { return xprop_state().find("MAXIMIZED_VERT") != std::string::npos; }));
  EXPECT_EQ(invoke("plugin:window|is_maximized"), json({{"ok", true}}));
  EXPECT_EQ(invoke("plugin:window|internal_toggle_maximize"), json({{"ok", nullptr}}));
  ASSERT_TRUE(wait_until([] { return xprop_state().find("MAXIMIZED_VERT") == std::string::npos; }));
  EXPECT_EQ(xprop_state(), before);

  // In a release build the devtools command is refused and the inspector never gets a web view;
  // otherwise each call toggles it, open then closed.
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(env().window->web_view());
#ifdef NDEBUG
  EXPECT_EQ(invoke("plugin:webview|internal_toggle_devtools"),
            json({{"err", "plugin:webview|internal_toggle_devtools is not available in this build"}}));
  EXPECT_EQ(webkit_web_inspector_get_web_view(inspector), nullptr);
#else
  EXPECT_EQ(invoke("plugin:webview|internal_toggle_devtools"), json({{"ok", nullptr}}));
  EXPECT_TRUE(wait_until([&] { return webkit_web_inspector_get_web_view(inspector) != nullptr; }));
  EXPECT_EQ(invoke("plugin:webview|internal_toggle_devtools"), json({{"ok", nullptr}}));
  EXPECT_TRUE(wait_until([&] { return webkit_web_inspector_get_web_view(inspector) == nullptr; }));
#endif
}

TEST(PageCommands, UnavailableAndUngrantedGroupsAreRefusedByName) {
  // Groups with no handler in this build answer with the not-available text naming the key.
  for (const char* key : {"plugin:menu|new", "plugin:tray|set_icon", "plugin:image|from_bytes"})
    EXPECT_EQ(invoke(key), json({{"err", std::string(key) + " is not available in this build"}})) << key;
  // Commands not granted to the page fail the ACL check, which names the command.
  for (const char* key : {"plugin:fs|read_file", "plugin:window-state|filename", "plugin:dialog|open",
                          "plugin:notification|notify", "plugin:opener|open_url", "plugin:window|set_size"})
    EXPECT_EQ(invoke(key), json({{"err", "Command " + std::string(key) + " not allowed by ACL"}})) << key;
}

// Every granted key reaches a handler: none falls through to the unknown-command answer.
TEST(PageCommands, EveryGrantedKeyIsAnsweredOrRefusedAsNotAvailable) {
  // Commands that end the process or change the window are called on their own: in the
  // test above and in the restart and exit process tests.
  const std::set<std::string> side_effects{"plugin:process|exit", "plugin:process|restart",
                                           "plugin:window|internal_toggle_maximize",
                                           "plugin:webview|internal_toggle_devtools"};
  // Served by the deep-link plug-in, which this test does not set up.
  const std::set<std::string> elsewhere{"plugin:deep-link|get_current"};
  // Counts the calls so that an empty grant list fails the test instead of passing with nothing
  // checked.
  size_t called = 0;
  for (const auto& [key, grants] : env().app->context().command_access.resolved().allowed) {
    if (side_effects.contains(key) || elsewhere.contains(key)) continue;
    ++called;
    // Every command gets the same argument set. Any answer except "not found" passes, so a command
    // that refuses these arguments still counts as reached.
    const json answer = invoke(key, {{"event", "x"}, {"handler", 1}, {"eventId", 1}, {"target", "main"}});
    EXPECT_NE(answer, json({{"err", "Command " + key + " not found"}})) << key;
  }
  EXPECT_GT(called, 0u);
  // An exit without a valid code is refused before anything ends.
  shell::InvokeRequest request;
  request.command = "plugin:process|exit";
  request.args = json{{"code", "not a number"}};
  std::string refusal;
  // Calls the handler directly, with a responder that captures the answer text, so the refusal can
  // be checked without going through the page.
  EXPECT_TRUE(answer_plugin_command(*env().app, request, shell::Responder([&](Answer a) { refusal = a.text; })));
  EXPECT_EQ(refusal, "invalid args `code` for command `exit`");
}

TEST(PageCommands, ShellOpenOfASixtyThousandCharacterLinkIsAnswered) {
  const std::size_t before = env().opener->launches().size();
  const json answer = testing::page_value(
      env().window->web_view(),
      "try { return { ok: await window.__VELMOR__.invoke('plugin:shell|open',"
      " { path: 'https://a.example/' + 'x'.repeat(60000) }) }; } catch (e) { return { err: String(e) }; }");
  EXPECT_EQ(answer, json({{"ok", nullptr}}));
  ASSERT_TRUE(env().opener->wait_for_launches(before + 1));
  const auto launches = env().opener->launches();
  // The whole link, 18 + 60000 = 60018 characters, reaches the opener as one argument without
  // truncation.
  EXPECT_EQ(launches.back(), std::vector<std::string>{"https://a.example/" + std::string(60000, 'x')});
}

// The page nests `depth` arrays in one argument; the arguments object is one level more.
json invoke_nested(const std::string& cmd, const std::string& key, int depth) {
  // With depth 2 the page sends {event: 'x', payload: [[0]]}, three levels counting the arguments
  // object.
  return testing::page_value(env().window->web_view(),
                             "let v = 0; for (let i = 0; i < args.depth; ++i) v = [v];"
                             " const a = { event: 'x' }; a[args.key] = v;"
                             " try { return { ok: await window.__VELMOR__.invoke(args.cmd, a) }; }"
                             " catch (e) { return { err: String(e) }; }",
                             json{{"cmd", cmd}, {"key", key}, {"depth", depth}});
}

TEST(PageCommands, ArgumentsNestedDeeperThanTheBoundAreRefusedBeforeAnyCommandRuns) {
  const json refused = {{"err", "the arguments are nested deeper than 512 levels"}};
  // 511 arrays plus the arguments object make 512 levels, still accepted; 512 arrays make 513 and
  // are refused.
  EXPECT_EQ(invoke_nested("plugin:event|emit", "payload", 511), json({{"ok", nullptr}}));
  EXPECT_EQ(invoke_nested("plugin:event|emit", "payload", 512), refused);
  EXPECT_EQ(invoke_nested("plugin:event|emit", "payload", 20000), refused);
  const std::size_t before = env().opener->launches().size();
  // shell open would launch if it ran; the unchanged launch count below shows the depth check
  // comes before the handler.
  EXPECT_EQ(invoke_nested("plugin:shell|open", "with", 20000), refused);
  // A command outside the plug-in groups is refused by the same bound.
  EXPECT_EQ(invoke_nested("mirror_file_action", "gameId", 20000), refused);
  // The bridge still answers.
  EXPECT_EQ(invoke("plugin:app|version"), json({{"ok", "1.1.338"}}));
  EXPECT_EQ(env().opener->launches().size(), before);
}

}  // namespace
}  // namespace velmor::shell::plugins
