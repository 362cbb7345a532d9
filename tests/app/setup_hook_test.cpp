// The setup hook and the command handler inside a real application (GTK on the test
// run's display), with the main window stood in for where the window itself is not the point.
#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>

#include "app/wiring.hpp"
#include "desktop/desktop_state.hpp"
#include "log/log.hpp"
#include "mirror/picked_folders.hpp"
#include "shell/components.hpp"
#include "shell/state_registry.hpp"
#include "store/state_store.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync_manager.hpp"
#include "watcher/watcher_manager.hpp"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;
using shell::Application;

// The setup hook's warning when notification click routing cannot be set up; the tests count the
// lines that start with it.
constexpr const char* kRoutingWarn = "[desktop] notification click routing unavailable: ";

// Each application built by in_setup gets its context from here, so the variable is in place
// before that application is built.
context::GeneratedContext empty_context() {
  // No accessibility bus here: GTK's bridge to it leaks when it cannot connect.
  setenv("NO_AT_BRIDGE", "1", 1);
  return context::generated_context(context::AssetTable{}, {});
}

// Runs `body` as the application's setup and hands back what it returned.
Status in_setup(const std::function<Status(Application&)>& body, shell::Builder b = {}) {
  // Stays as default-constructed if the build fails and the setup never runs.
  Status result;
  b.setup([&](Application& app) {
    result = body(app);
    // Ends the run loop right after setup, so run() returns instead of waiting for a window to
    // close.
    app.request_exit(0);
    // Setup always reports success to the shell: the body's status travels back only through
    // result, so run() is expected to give 0 even when the body failed.
    return Status{};
  });
  auto app = std::move(b).build(empty_context());
  EXPECT_TRUE(app) << app.error();
  if (app) {
    EXPECT_EQ((*app)->run(), 0);
  }
  return result;
}

// Counts captured lines at exactly `level` whose message starts with `prefix`; rfind at position 0
// checks only the start.
int count(const log::Capture& c, log::Level level, const std::string& prefix) {
  int n = 0;
  for (const auto& l : c.lines())
    if (l.level == level && l.message.rfind(prefix, 0) == 0) ++n;
  return n;
}

// Points HOME and XDG_DATA_HOME at a fresh folder for each test, so the state store is created
// under home/data, and captures the log for count().
class SetupHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  }
  testing::TempDir home;
  log::Capture capture;
};

// A window maker that always fails with `text`, which the lambda holds as its own copy.
WindowMaker refusing(std::string text) {
  return [text](Application&) -> Result<std::shared_ptr<shell::MainWindow>> { return err(text); };
}

TEST_F(SetupHookTest, ManagesTheStoreSharedWithTheSyncManagerAndTheWatcherManagerBeforeTheWindowThenRoutesClicks) {
  bool window_saw_all_three = false;
  auto status = in_setup([&](Application& app) {
    // The window maker runs inside the hook, so its checks show what is managed at the moment the
    // window is made, including that the sync manager holds the very store that is managed.
    return setup_hook_with(app, [&](Application& a) -> Result<std::shared_ptr<shell::MainWindow>> {
      window_saw_all_three = a.try_state<store::StateStore>() && a.try_state<sync::SyncManager>() &&
                             a.try_state<watcher::WatcherManager>() &&
                             a.state<sync::SyncManager>()->store() == a.state<store::StateStore>();
      return std::shared_ptr<shell::MainWindow>();
    });
  });
  EXPECT_TRUE(status);
  EXPECT_TRUE(window_saw_all_three);
  EXPECT_TRUE(fs::exists(home / "data" / "Velmor" / "sync" / "state.db"));
  EXPECT_EQ(count(capture, log::Level::Error, "[sync] failed to open state store: "), 0);
  // This build has no notification service: routing says so once and start-up goes on.
  EXPECT_EQ(count(capture, log::Level::Warn, kRoutingWarn), 1);
}

TEST_F(SetupHookTest, AStoreThatCannotBeOpenedGivesOneErrorAndAWorkingStoreInMemory) {
  // A file where the data folder should be makes the on-disk store impossible to open.
  testing::write_file(home / "data", "a file where the data folder should be");
  (void)in_setup([&](Application& app) {
    auto status = setup_hook_with(app, [](Application&) { return Result<std::shared_ptr<shell::MainWindow>>(nullptr); });
    auto store = app.state<store::StateStore>();
    EXPECT_TRUE(store->set_setting("k", "v"));
    auto got = store->get_setting("k");
    // get_setting wraps an optional value, so both the outer result and the inner string must
    // match.
    EXPECT_TRUE(got && *got == std::optional<std::string>("v"));
    return status;
  });
  EXPECT_EQ(count(capture, log::Level::Error, "[sync] failed to open state store: "), 1);
  // Every error line must be logged under the target velmor.
  for (const auto& l : capture.lines()) {
    if (l.level == log::Level::Error) {
      EXPECT_EQ(l.target, "velmor");
    }
  }
}

TEST_F(SetupHookTest, AWindowFailureIsReturnedUnchangedAfterTheRegistrationsAndBeforeRouting) {
  auto status = in_setup([&](Application& app) {
    auto s = setup_hook_with(app, refusing("no window for you"));
    EXPECT_TRUE(app.try_state<store::StateStore>());
    EXPECT_TRUE(app.try_state<sync::SyncManager>());
    EXPECT_TRUE(app.try_state<watcher::WatcherManager>());
    return s;
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "no window for you");
  // No routing warning shows that routing comes after the window, so a failed window skips it.
  EXPECT_EQ(count(capture, log::Level::Warn, kRoutingWarn), 0);
}

// The shell finds managed state by type path; the web client's commands ask for these two.
TEST(ManagedState, StartUpRecordsAreRegisteredUnderTheirTypePaths) {
  EXPECT_EQ(shell::type_path<desktop::DesktopState>(), "velmor::desktop::DesktopState");
  // PickedFolders sits in namespace mirror but is registered under a commands path, which is the
  // string the commands look up.
  EXPECT_EQ(shell::type_path<mirror::PickedFolders>(), "velmor::commands::PickedFolders");
}

// The command handler reaches the dispatcher over the state managed by the time the first
// call comes, and knows no other name.
TEST(CommandHandler, AnOwnCommandIsAnsweredByTheDispatcherAndAnUnknownNameIsNotHandled) {
  testing::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  // Removed so that the config location follows the temporary HOME.
  unsetenv("XDG_CONFIG_HOME");
  rt::Runtime runtime;
  shell::Builder b;
  // Both records are managed before the build, so they exist by the time the first call reaches
  // the dispatcher.
  b.manage(std::make_shared<desktop::DesktopState>());
  b.manage(std::make_shared<mirror::PickedFolders>());
  b.component(shell::dialog_component()).component(shell::opener_component(false));
  b.invoke_handler(invoke_dispatch(runtime));
  std::promise<shell::Answer> answered;
  // Starts true so that the test fails if the second call never ran.
  bool unknown_handled = true;
  auto status = in_setup(
      [&](Application& app) {
        auto s = setup_hook_with(app, [](Application&) { return Result<std::shared_ptr<shell::MainWindow>>(nullptr); });
        auto invoke = app.invoke_handler();
        shell::InvokeRequest call{"default_workspace_root", nlohmann::json::object(), "main", "main",
                                  "velmor-app://localhost", "velmor-app://localhost/", true};
        // The answer may come later than the call, so it is kept in a promise and waited for after
        // run() returns.
        EXPECT_TRUE(invoke(call, shell::Responder([&](shell::Answer a) { answered.set_value(std::move(a)); })));
        // The name differs only in the case of one letter; the handler must not match it.
        call.command = "Default_workspace_root";
        unknown_handled = invoke(call, shell::Responder([](shell::Answer) {}));
        return s;
      },
      std::move(b));
  EXPECT_TRUE(status);
  EXPECT_FALSE(unknown_handled);
  auto answer = answered.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto a = answer.get();
  EXPECT_TRUE(a.ok) << a.text;
  // The default root is derived from the temporary HOME and comes back as a JSON-encoded string.
  EXPECT_EQ(a.text, nlohmann::json((home / "Documents" / "Velmor Games").string()).dump());
}

}  // namespace
}  // namespace velmor::app
