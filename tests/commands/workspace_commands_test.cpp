/*
 * Exercises the workspace-root commands with HOME and XDG_CONFIG_HOME pointed into the test
 * folder, and a scripted folder picker. A root is accepted only if it is the default, a root
 * already stored, or a path the picker returned; the text must match exactly, apart from one
 * trailing slash. Refusals are checked for their text, their Warn log line, and for leaving no
 * folder behind.
 */
#include <filesystem>

#include "command_fixture.hpp"
#include "log/log.hpp"

namespace velmor::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::ScopedEnv;

// The user's folders live in the test's own folder: Documents is $HOME/Documents.
class WorkspaceTest : public CommandTest {
 protected:
  fs::path home() const { return dir_ / "home"; }
  fs::path documents() const { return home() / "Documents"; }
  fs::path default_root() const { return documents() / "Velmor Games"; }
  // Both variables point into dir_ for the fixture's lifetime, so Documents and the config folder
  // live inside the test folder.
  ScopedEnv home_{"HOME", (dir_ / "home").c_str()};
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").c_str()};
};

TEST_F(WorkspaceTest, DefaultAndStoredRootsNeedNoPick) {
  EXPECT_TRUE(value("get_workspace_root").is_null());
  // Reporting the default root does not create it.
  EXPECT_EQ(value("default_workspace_root"), default_root().string());
  EXPECT_FALSE(fs::exists(default_root()));

  EXPECT_TRUE(value("set_workspace_root", {{"path", default_root().string()}}).is_null());
  EXPECT_TRUE(fs::is_directory(default_root()));  // an approved folder is made before it is stored
  EXPECT_EQ(value("get_workspace_root"), default_root().string());

  // A root stored in an earlier run stays approved.
  const std::string old = (dir_ / "old root").string();
  ASSERT_TRUE(store().set_setting("workspace_root", old).ok());
  // A root that was stored earlier is approved even with an added trailing slash, and it is kept
  // as received.
  EXPECT_TRUE(value("set_workspace_root", {{"path", old + "/"}}).is_null());
  EXPECT_EQ(value("get_workspace_root"), old + "/");  // stored as received
}

TEST_F(WorkspaceTest, OnlyApprovedFoldersBecomeTheRoot) {
  const fs::path chosen = dir_ / "Chosen";
  picker_->answers.push_back(chosen);
  EXPECT_EQ(value("pick_workspace_folder"), chosen.string());
  ASSERT_EQ(picker_->starts.size(), 1u);
  // The picker opens in Documents, and Documents has been created for it.
  EXPECT_EQ(picker_->starts[0], documents());
  EXPECT_TRUE(fs::is_directory(documents()));

  log::Capture logs;
  struct Case {
    std::string path;
    bool allowed;
  };
  // Only the exact picked path, with or without a trailing slash, is approved. There is no
  // letter-case folding, no resolving of relative paths and no collapsing of "..".
  const Case cases[] = {
      {(dir_ / "chosen").string(), false},  // letter case counts
      {"Chosen", false},
      {(dir_ / "x" / ".." / "Chosen").string(), false},
      {(dir_ / "Other").string(), false},
      {chosen.string() + "/", true},
      {chosen.string(), true},
  };
  for (const auto& c : cases) {
    Answer a = call("set_workspace_root", {{"path", c.path}});
    EXPECT_EQ(a.ok, c.allowed) << c.path << ": " << a.text;
    if (!c.allowed) {
      EXPECT_EQ(a.text, "Choose the workspace folder with the folder picker") << c.path;
      EXPECT_TRUE(logs.contains(log::Level::Warn,
                                "[workspace] refused workspace root outside the picker/default: " + c.path));
    }
  }
  // A refused root is never created.
  EXPECT_FALSE(fs::exists(dir_ / "Other"));
  EXPECT_EQ(value("get_workspace_root"), chosen.string());
}

TEST_F(WorkspaceTest, ProjectFolderPickIsRememberedLikeAWorkspacePick) {
  const fs::path chosen = dir_ / "Project";
  picker_->answers.push_back(chosen);
  // A project-folder pick approves that folder for set_workspace_root just as a workspace pick
  // does.
  EXPECT_EQ(value("select_project_folder", {{"suggestedName", "My Game"}}), chosen.string());
  EXPECT_TRUE(value("set_workspace_root", {{"path", chosen.string()}}).is_null());
}

TEST_F(WorkspaceTest, CancelledOrFailedDialogRemembersNothing) {
  // A cancelled dialog answers null. The thrown failure on the next pick surfaces as an error, and
  // neither outcome approves any path.
  picker_->answers.push_back(std::nullopt);
  EXPECT_TRUE(value("pick_workspace_folder").is_null());
  picker_->throw_next = true;
  EXPECT_EQ(error("pick_workspace_folder"), "folder dialog job failed: dialog crashed");
  EXPECT_EQ(error("set_workspace_root", {{"path", (dir_ / "Anything").string()}}),
            "Choose the workspace folder with the folder picker");
}

TEST_F(WorkspaceTest, ApprovedRootThatCannotBeMade) {
  velmor::testing::write_file(dir_ / "file", "x");
  // A regular file sits where a parent folder is needed, so creating the approved root fails; the
  // error carries the path, and no root is stored.
  const fs::path chosen = dir_ / "file" / "sub";
  picker_->answers.push_back(chosen);
  value("pick_workspace_folder");
  const std::string text = error("set_workspace_root", {{"path", chosen.string()}});
  EXPECT_TRUE(text.starts_with("Could not create workspace root at " + chosen.string() + ": ")) << text;
  EXPECT_TRUE(value("get_workspace_root").is_null());
}

}  // namespace
}  // namespace velmor::commands::testing
