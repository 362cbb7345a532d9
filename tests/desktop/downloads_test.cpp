#include <fstream>
#include <string>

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

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// Saves `bytes` at `dest` as the web engine does: under the name with its temporary
// suffix first, then renamed.
bool save_as_the_engine_does(const fs::path& dest, const std::string& bytes) {
  const fs::path partial = dest.string() + ".wkdownload";
  {
    std::ofstream out(partial);
    if (!out.good()) return false;
    out << bytes;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(partial, dest, ec);
  return !ec;
}

// A name longer than the file system takes (255 bytes here) once the engine's temporary
// suffix is added is shortened so that the download can be saved, and so can the
// numbered names that follow it.
TEST(DownloadDestination, ANameTooLongForTheFileSystemIsShortenedToOneThatCanBeSaved) {
  velmor::testing::TempDir dl;
  std::string e_acute;
  for (int i = 0; i < 150; ++i) e_acute += "\xC3\xA9";
  struct Case {
    std::string suggested;
    std::string ext;  // kept after the " (n)"; empty when it could not fit
  };
  const Case cases[] = {
      {std::string(296, 'a') + ".pdf", ".pdf"},
      {std::string(243, 'g') + ".pdf", ".pdf"},  // fits alone, not with the engine's suffix
      {e_acute + ".txt", ".txt"},  // the cut falls inside a character
      {"x" + e_acute + ".txt", ".txt"},
      {"a." + std::string(300, 'b'), ""},
      {std::string(300, 'c'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suggested.substr(0, 8));
    std::string stem;
    for (int n = 0; n < 3; ++n) {
      const fs::path dest = safe_download_destination(dl.path(), c.suggested);
      const std::string name = dest.filename().string();
      EXPECT_EQ(dest.parent_path(), dl.path());
      EXPECT_LE(name.size(), 255u);
      EXPECT_TRUE(valid_utf8(name)) << name;
      const std::string suffix = n == 0 ? "" : " (" + std::to_string(n) + ")";
      ASSERT_TRUE(name.ends_with(suffix + c.ext)) << name;
      // The numbered names keep the first one's shortened stem.
      if (n == 0) stem = name.substr(0, name.size() - c.ext.size());
      EXPECT_EQ(name, stem + suffix + c.ext);
      // The download is saved there.
      ASSERT_TRUE(save_as_the_engine_does(dest, "saved")) << name;
      EXPECT_EQ(velmor::testing::read_file(dest), "saved");
    }
  }
  // A name the file system takes with the engine's suffix stays whole; one byte more
  // and it is shortened.
  const std::string fits = std::string(240, 'f') + ".pdf";
  EXPECT_EQ(safe_download_destination(dl.path(), fits), dl / fits);
  const fs::path longer = safe_download_destination(dl.path(), "f" + fits);
  EXPECT_TRUE(longer.filename().string().ends_with(".pdf")) << longer;
  EXPECT_LE(longer.filename().string().size(), fits.size()) << longer;
  EXPECT_TRUE(save_as_the_engine_does(longer, "saved")) << longer;
  // In a folder still to be made, the limit is its nearest existing ancestor's.
  const fs::path later = safe_download_destination(dl / "not" / "yet", std::string(300, 'd') + ".zip");
  EXPECT_LE(later.filename().string().size(), 255u);
  EXPECT_TRUE(later.filename().string().ends_with(".zip"));
}

}  // namespace
}  // namespace velmor::desktop::testing
