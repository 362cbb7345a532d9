/*
 * Tests how app_data_dir, documents_dir and download_dir are picked from HOME, the XDG variables
 * and HOME/.config/user-dirs.dirs, with a TempDir as HOME and each variable set or cleared by
 * ScopedEnv for its scope.
 */
#include "platform/known_folders.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmor::platform {
namespace {
using velmor::testing::ScopedEnv;
using velmor::testing::TempDir;
using velmor::testing::write_file;

TEST(KnownFolders, AppDataFollowsXdgDataHomeElseLocalShare) {
  TempDir home;
  ScopedEnv h("HOME", home.path().c_str());
  {
    ScopedEnv x("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(app_data_dir(), std::filesystem::path("/srv/data"));
  }
  {
    // A relative value is not a valid XDG base folder.
    ScopedEnv x("XDG_DATA_HOME", "relative/data");
    // A relative XDG_DATA_HOME is ignored as if unset.
    EXPECT_EQ(app_data_dir(), home.path() / ".local" / "share");
  }
  ScopedEnv x("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(app_data_dir(), home.path() / ".local" / "share");
}

TEST(KnownFolders, DocumentsFromUserDirsElseHomeDocuments) {
  TempDir home;
  ScopedEnv h("HOME", home.path().c_str());
  // XDG_CONFIG_HOME is cleared, so user-dirs.dirs is looked for under HOME/.config, which is where
  // write_file puts it.
  ScopedEnv c("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(documents_dir(), home.path() / "Documents");

  write_file(home / ".config/user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
             "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  // $HOME expands to the HOME set above, comment lines are skipped, and other keys do not affect
  // the result.
  EXPECT_EQ(documents_dir(), home.path() / "Dokumente");

  write_file(home / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/data/docs\"\n");
  // An absolute value is used as it stands.
  EXPECT_EQ(documents_dir(), std::filesystem::path("/data/docs"));

  // "$HOME/" alone switches the folder off: fall back.
  write_file(home / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n");
  EXPECT_EQ(documents_dir(), home.path() / "Documents");
}

TEST(KnownFolders, DownloadsFromItsOwnUserDirsKeyElseHomeDownloads) {
  TempDir home;
  ScopedEnv h("HOME", home.path().c_str());
  ScopedEnv c("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(download_dir(), home.path() / "Downloads");

  write_file(home / ".config/user-dirs.dirs",
             "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  // The downloads and documents folders come from their own keys in the same file.
  EXPECT_EQ(download_dir(), home.path() / "Fetched");
  EXPECT_EQ(documents_dir(), home.path() / "Dokumente");
}

}  // namespace
}  // namespace velmor::platform
