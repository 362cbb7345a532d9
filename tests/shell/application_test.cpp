// The application object under a real GTK, on an X display of the test program's own.
#include "shell/application.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop_session/desktop_session.hpp"
#include "log/log.hpp"
#include "log_forwarder/log_forwarder.hpp"
#include "shell/components.hpp"
#include "shell/main_thread.hpp"

namespace velmor::shell {
namespace {

context::GeneratedContext test_context() {
  // A display of the program's own, which takes it however loaded the machine is.
  velmor::testing::use_own_display();
  // No accessibility bus here: GTK's bridge to it leaks when it cannot connect.
  setenv("NO_AT_BRIDGE", "1", 1);
  return context::generated_context(context::AssetTable{}, {});
}

// Why a build failed, to go with the assertion on it: GTK's own word names no display,
// so the one the test was given goes with it.
template <class Built>
std::string build_failure(const Built& app) {
  if (app) return {};
  const char* display = std::getenv("DISPLAY");
  return app.error() + " (DISPLAY=" + (display ? display : "unset") + ")";
}

int toplevel_count() {
  GList* all = gtk_window_list_toplevels();
  int n = static_cast<int>(g_list_length(all));
  g_list_free(all);
  return n;
}

// Records each set-up and exit, and what it saw, into one shared journal.
struct Journal {
  std::vector<std::string> lines;
};

class Recording final : public Component {
 public:
  Recording(std::string name, Journal& j, std::optional<std::string> fail = {})
      : name_(std::move(name)), j_(j), fail_(std::move(fail)) {}
  std::string_view name() const override { return name_; }
  Status setup(Application&) override {
    j_.lines.push_back("setup " + name_ + (main_loop_running() ? " (loop running)" : ""));
    if (fail_) return err(*fail_);
    return {};
  }
  void on_exit(Application&) override { j_.lines.push_back("exit " + name_); }

 private:
  std::string name_;
  Journal& j_;
  std::optional<std::string> fail_;
};

// A window that keeps what it was given and can log while it takes an event, as the
// program does or as a page's engine does (through GLib).
class FakeWindow final : public ShellWindow {
 public:
  enum class Logs { Nothing, Ours, ThroughGlib };
  explicit FakeWindow(std::string label, Logs logs = Logs::Nothing) : label_(std::move(label)), logs_(logs) {}
  const std::string& label() const override { return label_; }
  void deliver_event(std::string_view event, const std::string& payload) override {
    {
      std::lock_guard lock(mutex_);
      got_.push_back(std::string(event) + " " + payload);
    }
    const std::string noticed = "delivery noticed " + std::string(event);
    if (logs_ == Logs::Ours) log::warn("velmor::shell", noticed);
    if (logs_ == Logs::ThroughGlib) g_log("Velmor-Page", G_LOG_LEVEL_WARNING, "%s", noticed.c_str());
  }
  std::vector<std::string> got() const {
    std::lock_guard lock(mutex_);
    return got_;
  }

 private:
  std::string label_;
  Logs logs_;
  mutable std::mutex mutex_;
  std::vector<std::string> got_;
};

// Builds and runs; a worker the setup hook started is joined after the loop.
int build_and_run(Builder b, std::thread& worker) {
  auto app = std::move(b).build(test_context());
  EXPECT_TRUE(app) << build_failure(app);
  if (!app) return -1;
  int code = (*app)->run();
  if (worker.joinable()) worker.join();
  return code;
}

TEST(Application, ComponentsSetUpInOrderThenTheHookOnceInTheLoopWithNoWindowThenExitsInOrder) {
  Journal j;
  Builder b;
  for (auto name : {"one", "two", "three"}) b.component(std::make_unique<Recording>(name, j));
  int hook_runs = 0;
  b.setup([&](Application& app) -> Status {
    ++hook_runs;
    j.lines.push_back("hook, toplevels " + std::to_string(toplevel_count()) +
                      (main_loop_running() ? " (loop running)" : ""));
    app.request_exit(0);
    return {};
  });
  auto app = std::move(b).build(test_context());
  ASSERT_TRUE(app) << build_failure(app);
  EXPECT_EQ((*app)->run(), 0);
  EXPECT_EQ(hook_runs, 1);
  EXPECT_EQ(j.lines, (std::vector<std::string>{"setup one", "setup two", "setup three",
                                               "hook, toplevels 0 (loop running)", "exit one", "exit two",
                                               "exit three"}));
}

TEST(Application, AComponentThatFailsToSetUpFailsTheBuildAndStopsTheRest) {
  Journal j;
  Builder b;
  b.component(std::make_unique<Recording>("one", j));
  b.component(std::make_unique<Recording>("two", j, "no bus"));
  b.component(std::make_unique<Recording>("three", j));
  auto app = std::move(b).build(test_context());
  ASSERT_FALSE(app);
  EXPECT_NE(app.error().find("two"), std::string::npos) << build_failure(app);
  EXPECT_NE(app.error().find("no bus"), std::string::npos) << build_failure(app);
  EXPECT_EQ(j.lines, (std::vector<std::string>{"setup one", "setup two"}));
}

TEST(Application, ASetupFailureEndsTheLoopAsAPanicCarryingItsText) {
  Journal j;
  Builder b;
  b.component(std::make_unique<Recording>("one", j));
  b.setup([](Application&) -> Status { return err("window refused"); });
  auto app = std::move(b).build(test_context());
  ASSERT_TRUE(app) << build_failure(app);
  try {
    (void)(*app)->run();
    FAIL() << "run() returned";
  } catch (const Panic& p) {
    EXPECT_EQ(std::string(p.what()), std::string(kSetupFailed) + "window refused");
  }
  // No exit hooks after a failure: the process is going down as a panic.
  EXPECT_EQ(j.lines, (std::vector<std::string>{"setup one"}));
}

TEST(Application, AnExceptionInAnyLaterCallbackEndsTheLoopAndLeavesRun) {
  Builder b;
  b.setup([](Application&) -> Status {
    std::thread([] { run_on_main([] { throw std::runtime_error("handler broke"); }); }).detach();
    return {};
  });
  auto app = std::move(b).build(test_context());
  ASSERT_TRUE(app) << build_failure(app);
  EXPECT_THROW((void)(*app)->run(), std::runtime_error);
}

TEST(Application, AnExitRequestFromAWorkerCarriesItsCode) {
  Builder b;
  std::thread worker;
  b.setup([&](Application& app) -> Status {
    worker = std::thread([&app] { app.request_exit(3); });
    return {};
  });
  EXPECT_EQ(build_and_run(std::move(b), worker), 3);
}

TEST(Application, EventsReachEveryWindowOrOneLabelAndGoNowhereWithoutWindows) {
  Builder b;
  auto main = std::make_shared<FakeWindow>("main");
  auto other = std::make_shared<FakeWindow>("other");
  std::thread worker;
  b.setup([&](Application& app) -> Status {
    app.events()->emit_all("sync://nobody", "{}");  // no window yet
    app.add_window(main);
    app.add_window(other);
    app.events()->emit_all("sync://a", R"({"x":"\"</script>\u2028"})");
    app.events()->emit_to("other", "desktop://b", "1");
    app.events()->emit_to("missing", "desktop://c", "2");
    // From a worker the events are posted, and arrive before the exit it posts after them.
    worker = std::thread([&app] {
      app.events()->emit_to("main", "desktop://d", "3");
      run_on_main([&app] { app.request_exit(0); });
    });
    return {};
  });
  EXPECT_EQ(build_and_run(std::move(b), worker), 0);
  EXPECT_EQ(main->got(), (std::vector<std::string>{R"(sync://a {"x":"\"</script>\u2028"})", "desktop://d 3"}));
  EXPECT_EQ(other->got(), (std::vector<std::string>{R"(sync://a {"x":"\"</script>\u2028"})", "desktop://b 1"}));
}

TEST(Application, ARecordLoggedDuringDeliveryIsNotForwardedAgain) {
  log::Capture capture;
  ASSERT_TRUE(log_forwarder::init_logging());
  auto window = std::make_shared<FakeWindow>("main", FakeWindow::Logs::Ours);
  std::thread worker;
  Builder b;
  b.setup([&](Application& app) -> Status {
    app.add_window(window);
    log_forwarder::enable_log_forwarding(app.events());
    // Once on the main thread (the delivery runs inside the log call) and once from a
    // worker (the delivery runs later, on the main thread, outside any log call).
    log::warn("velmor", "from main");
    worker = std::thread([&app] {
      log::warn("velmor", "from worker");
      run_on_main([&app] { app.request_exit(0); });
    });
    return {};
  });
  EXPECT_EQ(build_and_run(std::move(b), worker), 0);
  auto got = window->got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("from main"), std::string::npos);
  EXPECT_NE(got[1].find("from worker"), std::string::npos);
  // Both delivery records were still written (to standard error).
  int noticed = 0;
  for (const auto& l : capture.lines())
    if (l.message == "delivery noticed velmor://log") ++noticed;
  EXPECT_EQ(noticed, 2);
}

TEST(Application, ALibraryRecordOnTheMainThreadReachesThePagesOnlyAfterItsLogCall) {
  log::Capture capture;
  ASSERT_TRUE(log_forwarder::init_logging());
  // The page logs through GLib while it takes the record: inside GLib's logging that
  // would end the process.
  auto window = std::make_shared<FakeWindow>("main", FakeWindow::Logs::ThroughGlib);
  std::thread worker;
  bool delivered_inside = true;
  Builder b;
  b.setup([&](Application& app) -> Status {
    app.add_window(window);
    log_forwarder::enable_log_forwarding(app.events());
    g_log("Velmor-Test", G_LOG_LEVEL_WARNING, "%s", "from a library");
    delivered_inside = !window->got().empty();
    post_to_main([&app] { app.request_exit(0); });
    return {};
  });
  EXPECT_EQ(build_and_run(std::move(b), worker), 0);
  EXPECT_FALSE(delivered_inside);
  auto got = window->got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("from a library"), std::string::npos);
  int noticed = 0;
  for (const auto& l : capture.lines())
    if (l.target == "glib::Velmor-Page" && l.message == "delivery noticed velmor://log") ++noticed;
  EXPECT_EQ(noticed, 1);
}

int open_dialogs() {
  int n = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) n += GTK_IS_DIALOG(w->data) ? 1 : 0;
  g_list_free(all);
  return n;
}

TEST(Application, AFolderPickStillOpenWhenTheLoopEndsIsAnsweredAsCancelled) {
  Builder b;
  b.component(dialog_component());
  std::thread picker, closer;
  std::optional<std::optional<std::filesystem::path>> picked;
  b.setup([&](Application& app) -> Status {
    auto dialogs = app.state<DialogPlugin>();
    picker = std::thread([&picked, dialogs] { picked = dialogs->folder_picker()->pick_folder(std::nullopt); });
    closer = std::thread([&app] {
      // Ends the loop once the dialog is up.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline && run_and_wait(open_dialogs).value_or(0) == 0)
        std::this_thread::yield();
      app.request_exit(0);
    });
    return {};
  });
  auto app = std::move(b).build(test_context());
  ASSERT_TRUE(app) << build_failure(app);
  EXPECT_EQ((*app)->run(), 0);
  closer.join();
  picker.join();  // would wait for good if the dialog had stayed
  ASSERT_TRUE(picked.has_value());
  EXPECT_FALSE(picked->has_value());
}

}  // namespace
}  // namespace velmor::shell
