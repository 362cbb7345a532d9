#include <cerrno>
#include <cstring>
#include <filesystem>

#include "command_fixture.hpp"
#include "mirror/hashing.hpp"
#include "support/small_tmpfs.hpp"

namespace velmor::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::read_file;

// A write that fills the disk gives the space back, so the next write of another file
// finds room: both commands that write mirror files through a temporary file.
TEST_F(LinkedGameTest, FullDiskLeavesNoTemporaryFile) {
  velmor::testing::SmallTmpfs disk(mirror(), 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string full = std::string(std::strerror(ENOSPC)) + " (os error " + std::to_string(ENOSPC) + ")";
  auto args = [](const std::string& command, const std::string& path, const std::string& content) {
    if (command == "push_local_edit")
      return json{{"gameId", "1"}, {"requestId", "r"}, {"path", path}, {"content", content}, {"encoding", "utf-8"}};
    return json{{"gameId", "1"}, {"path", path}, {"content", content}, {"encoding", "utf-8"},
                {"contentHash", mirror::sha256_hex(content)}};
  };
  for (const std::string command : {"write_local_mirror_file", "push_local_edit"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(error(command, args(command, "big.gd", std::string(400 * 1024, 'x'))), full);
    EXPECT_TRUE(fs::is_empty(mirror()));

    const std::string small(200 * 1024, 'y');
    Answer a = call(command, args(command, "small.gd", small));
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_TRUE(read_file(mirror() / "small.gd") == small);
    fs::remove(mirror() / "small.gd");
  }
}

}  // namespace
}  // namespace velmor::commands::testing
