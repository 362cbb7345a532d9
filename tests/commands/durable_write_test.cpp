// A file the commands put into the mirror is on disk before it takes the target's name:
// after a power cut the manifest may say it matches the cloud, so it must not be cut short.
// The test binary's own fsync stands in for the C library's and notes the name each
// descriptor had when it was made durable.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <mutex>
#include <vector>

#include "command_fixture.hpp"
#include "mirror/hashing.hpp"

namespace {

std::mutex synced_mu;
std::vector<std::string> synced_names;

}  // namespace

extern "C" int fsync(int fd) {
  char link[64];
  char name[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, name, sizeof name - 1);
  if (n > 0) {
    std::lock_guard lk(synced_mu);
    synced_names.emplace_back(name, static_cast<std::size_t>(n));
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace velmor::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::read_file;
using velmor::testing::write_file;

class DurableWriteTest : public LinkedGameTest {
 protected:
  std::vector<std::string> synced() {
    std::lock_guard lk(synced_mu);
    return std::exchange(synced_names, {});
  }
};

TEST_F(DurableWriteTest, TemporaryFilesAreSyncedBeforeTheRename) {
  const std::string real = fs::canonical(mirror()).string();
  const std::string content = "cloud version";
  const std::string hash = mirror::sha256_hex(content);
  synced();
  ASSERT_EQ(value("write_local_mirror_file", {{"gameId", "1"}, {"path", "a.gd"}, {"content", content},
                                              {"encoding", "utf-8"}, {"contentHash", hash}})["wrote"],
            true);
  EXPECT_EQ(synced(), std::vector<std::string>{real + "/a.gd.sync.tmp"});

  ASSERT_TRUE(value("push_local_edit", {{"gameId", "1"}, {"requestId", "r"}, {"path", "b.gd"}, {"content", "edit"},
                                        {"encoding", "utf-8"}})
                  .is_null());
  EXPECT_EQ(synced(), std::vector<std::string>{real + "/b.gd.sync.tmp"});

  // A local edit kept aside before the cloud's version replaces it is durable too.
  write_file(mirror() / "a.gd", "local edit");
  const std::string next = "cloud again";
  ASSERT_EQ(value("write_local_mirror_file", {{"gameId", "1"}, {"path", "a.gd"}, {"content", next},
                                              {"encoding", "utf-8"}, {"contentHash", mirror::sha256_hex(next)}})["wrote"],
            true);
  const std::vector<std::string> names = synced();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with(real + "/.keep-") && names[0].ends_with(".sync.tmp")) << names[0];
  EXPECT_EQ(names[1], real + "/a.gd.sync.tmp");
  EXPECT_EQ(read_file(mirror() / "a.gd"), next);
}

}  // namespace
}  // namespace velmor::commands::testing
