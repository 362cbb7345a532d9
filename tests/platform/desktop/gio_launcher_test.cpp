#include "platform/gio_launcher.hpp"
#include "platform/gio_url_opener.hpp"

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "fake_file_manager/fake_file_manager.hpp"
#include "recording_opener/recording_opener.hpp"
#include "runtime/timing.hpp"
#include "support/temp_dir.hpp"

namespace velmor::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmor::testing::FakeFileManager;
using velmor::testing::RecordingOpener;
using velmor::testing::TempDir;

// One private session bus and one set of XDG folders for the process: GLib reads both
// once, so they are in place before the first test touches GIO.
class LauncherEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<TempDir>();
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
      fs::path dir = root_->path() / name;
      // The applications folder is there from the start so that GIO watches it.
      fs::create_directories(dir / "applications");
      setenv(name, dir.c_str(), 1);
    }
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
  }
  void TearDown() override {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
    root_.reset();
  }

  static fs::path data_home() { return getenv("XDG_DATA_HOME"); }
  static fs::path config_home() { return getenv("XDG_CONFIG_HOME"); }
  static std::string bus_address() { return g_test_dbus_get_bus_address(instance->bus_); }

  static LauncherEnvironment* instance;

 private:
  std::unique_ptr<TempDir> root_;
  GTestDBus* bus_ = nullptr;
};

LauncherEnvironment* LauncherEnvironment::instance =
    static_cast<LauncherEnvironment*>(::testing::AddGlobalTestEnvironment(new LauncherEnvironment));

// The desktop id GIO gives as the default handler for folders, or none.
std::optional<std::string> default_folder_handler() {
  GAppInfo* app = g_app_info_get_default_for_type("inode/directory", FALSE);
  if (!app) return std::nullopt;
  std::string id = g_app_info_get_id(app);
  g_object_unref(app);
  return id;
}

// GIO notices a changed handler through its file monitors, a moment after the change.
bool wait_for_default_handler(const std::optional<std::string>& expected) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (default_folder_handler() != expected) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class GioLauncherTest : public ::testing::Test {
 protected:
  void install_opener() {
    opener_ = std::make_unique<RecordingOpener>(LauncherEnvironment::data_home(), LauncherEnvironment::config_home(),
                                                dir_ / "opener.log");
    ASSERT_TRUE(wait_for_default_handler(std::string(RecordingOpener::kDesktopId)));
  }

  std::vector<std::vector<std::string>> launches_after(size_t n) {
    EXPECT_TRUE(opener_->wait_for_launches(n)) << "the folder handler was not started";
    return opener_->launches();
  }

  // The file:// form of a path under the test folder, written out by hand.
  std::string uri(const std::string& escaped_rel) const { return "file://" + dir_.path().string() + "/" + escaped_rel; }

  TempDir dir_;
  std::unique_ptr<RecordingOpener> opener_;
  GioLauncher launcher_;
};

// Names whose file:// form needs escaping, with that form written out by hand.
struct Name {
  const char* native;
  const char* escaped;
};
const Name kNames[] = {
    {"plain", "plain"},         {"with space", "with%20space"}, {"hash#1", "hash%231"},
    {"100%", "100%25"},         {"what?", "what%3F"},           {"Spiel ü", "Spiel%20%C3%BC"},
};

// The handler gets the folder as a URI and GIO hands it over as a native path: the round
// trip is exact only when the URI was escaped right.
TEST_F(GioLauncherTest, OpenFolderStartsTheFolderHandlerOnThatFolder) {
  install_opener();
  size_t started = 0;
  for (const Name& n : kNames) {
    SCOPED_TRACE(n.native);
    fs::create_directories(dir_ / n.native);
    Status opened = launcher_.open_folder(dir_ / n.native);
    ASSERT_TRUE(opened) << opened.error();
    auto launches = launches_after(++started);
    EXPECT_EQ(launches.back(), std::vector<std::string>{(dir_ / n.native).string()});
  }
}

TEST_F(GioLauncherTest, RevealItemAsksTheFileManagerToShowTheEntrySelected) {
  install_opener();
  FakeFileManager file_manager(LauncherEnvironment::bus_address());
  fs::create_directories(dir_ / "sub dir");
  size_t shown_so_far = 0;
  for (const Name& n : kNames) {
    SCOPED_TRACE(n.native);
    velmor::testing::write_file(dir_ / "sub dir" / n.native, "x");
    Status shown = launcher_.reveal_item(dir_ / "sub dir" / n.native);
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_TRUE(file_manager.wait_for_calls(++shown_so_far));
    auto calls = file_manager.calls();
    ASSERT_EQ(calls.size(), shown_so_far);
    EXPECT_EQ(calls.back().uris, std::vector<std::string>{uri(std::string("sub%20dir/") + n.escaped)});
    EXPECT_EQ(calls.back().startup_id, "");
  }
  EXPECT_FALSE(opener_->wait_for_launches(1, 300ms)) << "a parent folder was opened as well";
}

TEST_F(GioLauncherTest, WithoutAWorkingFileManagerTheNearestExistingParentIsOpened) {
  install_opener();
  fs::create_directories(dir_ / "game/sub");
  velmor::testing::write_file(dir_ / "game/sub/file.txt", "x");
  struct Case {
    const char* how;
    std::optional<FakeFileManager::Mode> file_manager;
    const char* entry;
    const char* opened;
  };
  const Case cases[] = {
      {"no file manager on the bus", std::nullopt, "game/sub/file.txt", "game/sub"},
      {"file manager fails", FakeFileManager::Mode::fail, "game/sub/file.txt", "game/sub"},
      {"file manager never answers", FakeFileManager::Mode::silent, "game/sub", "game"},
      {"entry in a missing folder", std::nullopt, "game/gone/deeper/file.txt", "game"},
  };
  // The wait for a silent file manager is a product duration.
  rt::ScopedTimeScale fast(0.02);
  size_t started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    std::optional<FakeFileManager> file_manager;
    if (c.file_manager) file_manager.emplace(LauncherEnvironment::bus_address(), *c.file_manager);

    Status shown = launcher_.reveal_item(dir_ / c.entry);
    ASSERT_TRUE(shown) << shown.error();
    auto launches = launches_after(++started);
    EXPECT_EQ(launches.back(), std::vector<std::string>{(dir_ / c.opened).string()});
    if (file_manager) {
      EXPECT_EQ(file_manager->calls().size(), 1u);
    }
  }
}

TEST_F(GioLauncherTest, NoFolderHandlerIsAnError) {
  ASSERT_TRUE(wait_for_default_handler(std::nullopt));
  fs::create_directories(dir_ / "game/sub");

  Status opened = launcher_.open_folder(dir_ / "game");
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().empty());
  // The fallback of a reveal reports the same failure.
  Status shown = launcher_.reveal_item(dir_ / "game/sub");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), opened.error());
}


// The default handler GIO finds for a URI scheme, or none.
std::optional<std::string> default_scheme_handler(const char* scheme) {
  GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme);
  if (!app) return std::nullopt;
  std::string id = g_app_info_get_id(app);
  g_object_unref(app);
  return id;
}

TEST_F(GioLauncherTest, UrlOpenerHandsTheUrlToItsSchemesHandlerAsOneArgument) {
  RecordingOpener opener(LauncherEnvironment::data_home(), LauncherEnvironment::config_home(), dir_ / "urls.log",
                         {"x-scheme-handler/https", "x-scheme-handler/mailto"});
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (default_scheme_handler("https") != std::string(RecordingOpener::kDesktopId) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(default_scheme_handler("https"), std::string(RecordingOpener::kDesktopId));

  // Characters a shell or a command line would split or run stay in the one argument.
  const std::string urls[] = {"https://example.invalid/a%20b?q=%22x%22&r=1;echo%20hi#top",
                              "https://example.invalid/$(touch%20x)`id`",
                              "mailto:someone@example.invalid?subject=a%20b"};
  platform::GioUrlOpener url_opener;
  size_t started = 0;
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    Status opened = url_opener.open(url);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opener.wait_for_launches(++started));
    EXPECT_EQ(opener.launches().back(), std::vector<std::string>{url});
  }
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(GioLauncherTest, UrlOpenerReportsTheSystemsReasonWithItsCode) {
  Status opened = platform::GioUrlOpener().open("velmor-no-handler://x");
  ASSERT_FALSE(opened);
  // "{message} (os error {code})"
  const std::string& text = opened.error();
  const size_t at = text.rfind(" (os error ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_GT(at, 0u);
  EXPECT_EQ(text.back(), ')');
  const std::string code = text.substr(at + 11, text.size() - at - 12);
  EXPECT_FALSE(code.empty());
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << text;
}

}  // namespace
}  // namespace velmor::platform
