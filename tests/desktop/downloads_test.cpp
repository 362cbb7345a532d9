#include <fstream>

#include "desktop/policies.hpp"
#include "desktop_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmor::desktop::testing {
namespace {

namespace fs = std::filesystem;

TEST(DownloadDestination, TheWindowsForm) {
  struct Case {
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {R"(C:\Users\someone\Downloads\report.pdf)", true},
      {"C:/Users/someone/Downloads/report.pdf", true},
      {R"(c:\dl\report.pdf)", true},
      {R"(\\server\share\report.pdf)", true},
      {"//server/share/report.pdf", true},
      {R"(\\?\C:\Users\someone\report.pdf)", true},
      {R"(\\.\C:\Users\someone\report.pdf)", true},
      {R"(C:\dl\build..2\report.pdf)", true},
      {R"(C:\dl\...\report.pdf)", true},
      // Under a verbatim prefix only "\" separates, so "a/.." is one name.
      {R"(\\?\C:\dl\a/..\report.pdf)", true},
      {R"(C:\Users\someone\Downloads\..\report.pdf)", false},
      {"C:/dl/../report.pdf", false},
      {R"(C:\dl\..)", false},
      {R"(\\?\C:\dl\..\report.pdf)", false},
      {R"(\\server\share\..\report.pdf)", false},
      {"report.pdf", false},
      {R"(Downloads\report.pdf)", false},
      {"C:report.pdf", false},
      {R"(\Downloads\report.pdf)", false},
      {R"(\\server)", false},
      {R"(\\server\)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_windows_download_destination(c.path), c.allowed) << c.path;
}

TEST(DownloadDestination, TheLinuxForm) {
  struct Case {
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {"/home/someone/Downloads/report.pdf", true},
      {"/home/someone/Downloads/build..2/report.pdf", true},
      {"/home/someone/Downloads/.../x", true},
      {"/home/someone/Downloads/a\\..\\b", true},  // one name with backslashes in it
      {"/home/someone/Downloads/../.ssh/authorized_keys", false},
      {"/home/someone/Downloads/..", false},
      {"Downloads/report.pdf", false},
      {"report.pdf", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_download_destination(c.path), c.allowed) << c.path;
}

TEST(DownloadDestination, AServerChosenNameStaysInTheFolderAndOverwritesNothing) {
  velmor::testing::TempDir dl;
  struct Case {
    std::string suggested;
    const char* name;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../x", "x"},
      {"a/b", "b"},
      {"/etc/passwd", "passwd"},
      {"", "download"},
      {".", "download"},
      {"..", "download"},
      {"dir/", "download"},
      {std::string("re\0port.pdf", 11), "report.pdf"},
      {std::string("\0", 1), "download"},
      {std::string(".\0.", 3), "download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dest = safe_download_destination(dl.path(), c.suggested);
    EXPECT_EQ(dest, dl.path() / c.name);
    EXPECT_TRUE(is_allowed_download_destination(dest));
  }

  velmor::testing::write_file(dl / "report.pdf", "old");
  EXPECT_EQ(safe_download_destination(dl.path(), "report.pdf"), dl / "report (1).pdf");
  velmor::testing::write_file(dl / "report (1).pdf", "old");
  fs::create_symlink(dl / "nowhere", dl / "report (2).pdf");  // a dangling link is taken too
  EXPECT_EQ(safe_download_destination(dl.path(), "../report.pdf"), dl / "report (3).pdf");
  fs::create_directory(dl / "download");
  EXPECT_EQ(safe_download_destination(dl.path(), ".."), dl / "download (1)");
  velmor::testing::write_file(dl / "archive.tar.gz", "old");
  EXPECT_EQ(safe_download_destination(dl.path(), "archive.tar.gz"), dl / "archive.tar (1).gz");
  EXPECT_EQ(velmor::testing::read_file(dl / "report.pdf"), "old");
}

}  // namespace
}  // namespace velmor::desktop::testing
