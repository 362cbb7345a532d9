#include "platform/gtk_folder_picker.hpp"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "support/temp_dir.hpp"

// Fontconfig keeps its font cache until exit on purpose; that is no leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

// The test thread plays the GTK thread: it turns the main loop while a worker waits in
// pick_folder, finds the dialog among its toplevels and answers it as a user would.
namespace velmor::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmor::testing::TempDir;

// Keeps GTK away from the user's own settings, recent files and accessibility bus.
class PickerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    setenv("HOME", home_->path().c_str(), 1);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      fs::path dir = home_->path() / name;
      fs::create_directories(dir);
      setenv(name, dir.c_str(), 1);
    }
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<TempDir> home_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PickerEnvironment);

// The main thread's queue as the shell keeps it: a request runs when the test turns the
// loop, in posting order; once the loop has ended, the requests still waiting and every
// later one are abandoned.
class TestLoop {
 public:
  GtkFolderPicker::MainPoster poster() {
    return [state = state_](std::function<void()> run, std::function<void()> abandoned) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->ended) {
          state->pending.push_back({std::move(run), std::move(abandoned)});
          g_idle_add_full(G_PRIORITY_DEFAULT, run_one, new StateRef(state), drop);
          return;
        }
      }
      abandoned();
    };
  }
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->pending.size();
  }
  void end() {
    std::list<Request> left;
    {
      std::lock_guard lock(state_->mutex);
      state_->ended = true;
      left.swap(state_->pending);
    }
    for (Request& r : left) r.abandoned();
  }

 private:
  struct Request {
    std::function<void()> run;
    std::function<void()> abandoned;
  };
  struct State {
    std::mutex mutex;
    std::list<Request> pending;
    bool ended = false;
  };
  using StateRef = std::shared_ptr<State>;

  static gboolean run_one(gpointer data) {
    State& state = **static_cast<StateRef*>(data);
    std::list<Request> one;
    {
      std::lock_guard lock(state.mutex);
      if (state.pending.empty()) return G_SOURCE_REMOVE;
      one.splice(one.begin(), state.pending, state.pending.begin());
    }
    one.front().run();
    return G_SOURCE_REMOVE;
  }
  static void drop(gpointer data) { delete static_cast<StateRef*>(data); }

  StateRef state_ = std::make_shared<State>();
};

class GtkFolderPickerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs an X display: run under xvfb-run"; }

  void TearDown() override {
    // A failed test must not leave a worker blocked on an open dialog, or on one still to come.
    for (auto& pick : picks_) {
      if (!pick.valid()) continue;
      pump_until([&] {
        for (GtkFileChooserDialog* dialog : open_dialogs()) gtk_widget_destroy(GTK_WIDGET(dialog));
        return pick.wait_for(0s) == std::future_status::ready;
      });
    }
  }

  // Turns the GTK loop until `done` holds; false after the timeout.
  static bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  static std::vector<GtkFileChooserDialog*> open_dialogs() {
    std::vector<GtkFileChooserDialog*> out;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it; it = it->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data)))
        out.push_back(GTK_FILE_CHOOSER_DIALOG(it->data));
    }
    g_list_free(toplevels);
    return out;
  }

  // Starts pick_folder on a worker thread, as the command does on the blocking pool.
  size_t start_pick(std::optional<fs::path> start) {
    GtkFolderPicker* picker = &picker_;
    picks_.push_back(std::async(std::launch::async, [picker, start] { return picker->pick_folder(start); }));
    return picks_.size() - 1;
  }

  // The dialog that appears beside those in `known`.
  static GtkFileChooserDialog* wait_for_new_dialog(const std::vector<GtkFileChooserDialog*>& known = {}) {
    GtkFileChooserDialog* found = nullptr;
    pump_until([&] {
      for (GtkFileChooserDialog* d : open_dialogs())
        if (std::find(known.begin(), known.end(), d) == known.end()) found = d;
      return found != nullptr;
    });
    EXPECT_NE(found, nullptr) << "no folder dialog was shown";
    return found;
  }

  std::optional<fs::path> answer_of(size_t pick) {
    if (!pump_until([&] { return picks_[pick].wait_for(0s) == std::future_status::ready; }))
      return fs::path("<pick_folder did not return>");
    return picks_[pick].get();
  }

  static void click(GtkFileChooserDialog* dialog, GtkResponseType response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    ASSERT_NE(button, nullptr);
    gtk_button_clicked(GTK_BUTTON(button));
  }

  static std::optional<fs::path> current_folder(GtkFileChooserDialog* dialog) {
    gchar* name = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    if (!name) return std::nullopt;
    fs::path p(name);
    g_free(name);
    return p;
  }

  // Enters `folder` in the dialog, as a user who navigates into it does.
  static void navigate_into(GtkFileChooserDialog* dialog, const fs::path& folder) {
    ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str()));
    ASSERT_TRUE(pump_until([&] { return current_folder(dialog) == folder; }));
  }

  TestLoop loop_;
  GtkFolderPicker picker_{loop_.poster()};
  std::vector<std::future<std::optional<fs::path>>> picks_;
  TempDir dir_;
};

TEST_F(GtkFolderPickerTest, ShowsAPlainFolderDialogAtTheStartFolderAndAnswersTheChosenFolder) {
  fs::path start = dir_ / "Documents";
  fs::path chosen = dir_ / "Spiele Ordner #1 100% ü";
  fs::create_directories(start);
  fs::create_directories(chosen);

  size_t pick = start_pick(start);
  GtkFileChooserDialog* dialog = wait_for_new_dialog();
  ASSERT_NE(dialog, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  const gchar* title = gtk_window_get_title(GTK_WINDOW(dialog));
  EXPECT_TRUE(title == nullptr || *title == '\0') << title;
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  EXPECT_EQ(filters, nullptr);
  g_slist_free(filters);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
  EXPECT_TRUE(pump_until([&] { return current_folder(dialog) == start; })) << current_folder(dialog).value_or("");

  navigate_into(dialog, chosen);
  click(dialog, GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(answer_of(pick), chosen);
  EXPECT_TRUE(open_dialogs().empty());
}

TEST_F(GtkFolderPickerTest, FolderSelectedInTheListIsTheAnswer) {
  fs::path chosen = dir_ / "game";
  fs::create_directories(chosen);
  fs::create_directories(dir_ / "other");

  size_t pick = start_pick(dir_.path());
  GtkFileChooserDialog* dialog = wait_for_new_dialog();
  ASSERT_NE(dialog, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  ASSERT_TRUE(gtk_file_chooser_select_filename(chooser, chosen.c_str()));
  ASSERT_TRUE(pump_until([&] {
    gchar* name = gtk_file_chooser_get_filename(chooser);
    bool selected = name && fs::path(name) == chosen;
    g_free(name);
    return selected;
  }));
  click(dialog, GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(answer_of(pick), chosen);
}

TEST_F(GtkFolderPickerTest, DialogClosedWithoutAChoiceAnswersNothing) {
  struct Case {
    const char* how;
    std::function<void(GtkFileChooserDialog*)> close;
  };
  const Case cases[] = {
      {"cancel button", [](GtkFileChooserDialog* d) { click(d, GTK_RESPONSE_CANCEL); }},
      // What the window manager's close button sends.
      {"window closed", [](GtkFileChooserDialog* d) { gtk_window_close(GTK_WINDOW(d)); }},
      {"destroyed by someone else", [](GtkFileChooserDialog* d) { gtk_widget_destroy(GTK_WIDGET(d)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    size_t pick = start_pick(std::nullopt);
    GtkFileChooserDialog* dialog = wait_for_new_dialog();
    ASSERT_NE(dialog, nullptr);
    c.close(dialog);
    EXPECT_EQ(answer_of(pick), std::nullopt);
    EXPECT_TRUE(pump_until([] { return open_dialogs().empty(); }));
  }
}

TEST_F(GtkFolderPickerTest, TwoOpenDialogsAnswerTheirOwnCallers) {
  fs::path chosen = dir_ / "second";
  fs::create_directories(chosen);

  size_t first = start_pick(dir_.path());
  GtkFileChooserDialog* first_dialog = wait_for_new_dialog();
  size_t second = start_pick(dir_.path());
  GtkFileChooserDialog* second_dialog = wait_for_new_dialog({first_dialog});
  ASSERT_NE(first_dialog, nullptr);
  ASSERT_NE(second_dialog, nullptr);
  ASSERT_NE(first_dialog, second_dialog);

  navigate_into(second_dialog, chosen);
  click(second_dialog, GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(answer_of(second), chosen);
  EXPECT_EQ(picks_[first].wait_for(0s), std::future_status::timeout) << "the other caller was answered too";

  click(first_dialog, GTK_RESPONSE_CANCEL);
  EXPECT_EQ(answer_of(first), std::nullopt);
}

// A pick the loop can no longer show answers nothing, at once, instead of waiting for a
// loop that will not turn again: one whose request is still waiting when the loop ends (its
// job started just before), and one started after the end.
TEST_F(GtkFolderPickerTest, APickTheLoopCannotShowAnyMoreAnswersNothing) {
  size_t before_the_end = start_pick(dir_.path());
  // Posted, and not run: the loop is not turned until it has ended.
  const auto bound = std::chrono::steady_clock::now() + 10s;
  while (loop_.waiting() == 0 && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(loop_.waiting(), 1u);
  loop_.end();
  EXPECT_EQ(answer_of(before_the_end), std::nullopt);

  size_t after_the_end = start_pick(dir_.path());
  EXPECT_EQ(answer_of(after_the_end), std::nullopt);
  EXPECT_TRUE(open_dialogs().empty());
}

}  // namespace
}  // namespace velmor::platform
