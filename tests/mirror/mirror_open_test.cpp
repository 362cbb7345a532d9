/*
 * Tests opening names inside a mirror folder without leaving it. open_in_mirror resolves a
 * relative name under a root, following links as the kernel would while the path stays inside, and
 * returns a MirrorEntry with a descriptor, stat data and a failure. open_regular_in_mirror narrows
 * that to regular files with their size. open_parent_in_mirror opens the folder that will hold a
 * name, optionally creating missing folders, for writes made relative to it. mirror_root_of
 * recovers the root from a joined path.
 */
#include "mirror/mirror_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmor::mirror {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Reads until end of file. A read error also ends the loop and returns what was read so far.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The fixture makes tmp/Game/a/b/file.gd inside the mirror, tmp/outside/secret.gd beside it, and
// tmp/alias as a link to the mirror folder.
class MirrorOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "a/b");
    write_file(root / "a/b/file.gd", "inside");
    write_file(tmp / "outside/secret.gd", "secret");
    // The mirror folder also reached through a link of its own, as a user may have linked it.
    fs::create_directory_symlink(root, tmp / "alias");
  }
  // tmp is declared before root, so it is constructed first and root's initializer can use it.
  TempDir tmp;
  fs::path root = tmp / "Game";
};

TEST_F(MirrorOpenTest, LinksResolveAsTheKernelWouldWhileTheyStayInside) {
  // Each link target is relative to the folder that holds the link: up.gd climbs from a/b to the
  // root and back down, and past_root climbs three levels to tmp, which lies outside.
  fs::create_symlink("../../a/b/file.gd", root / "a/b/up.gd");
  fs::create_symlink(tmp / "alias/a/b/file.gd", root / "via_alias.gd");
  fs::create_symlink(root / "a/./b/../b/file.gd", root / "dotted.gd");
  fs::create_directory_symlink("a/b", root / "ab");
  fs::create_directory_symlink("..", root / "a/parent");
  fs::create_symlink("loop2", root / "loop1");
  fs::create_symlink("loop1", root / "loop2");
  fs::create_symlink("../../..", root / "a/b/past_root");
  // The kernel resolves Game/.. after following Game, so this target lands in tmp/outside and must
  // be refused even though it spells the mirror's path.
  fs::create_symlink(tmp / "Game/../outside/secret.gd", root / "dotdot_abs.gd");
  fs::create_symlink("file.gd/x", root / "a/b/through_file.gd");
  struct Case {
    const char* rel;
    std::string result;  // the content read, "<dir>", or the failure's text
  };
  // a/parent/a/parent/ab/file.gd returns to the root at each parent link, then goes through ab to
  // a/b, and it never leaves the root.
  const Case cases[] = {
      {"a/b/file.gd", "inside"},
      {"a/b/up.gd", "inside"},
      {"via_alias.gd", "inside"},
      {"dotted.gd", "inside"},
      {"ab/file.gd", "inside"},
      {"a/parent/a/parent/ab/file.gd", "inside"},
      {"ab", "<dir>"},
      {"a/parent", "<dir>"},
      {"a/b/past_root", "traversal rejected"},
      {"a/b/past_root/outside/secret.gd", "traversal rejected"},
      {"dotdot_abs.gd", "traversal rejected"},
      {"loop1", "Too many levels of symbolic links (os error 40)"},
      {"a/b/file.gd/x", "Not a directory (os error 20)"},
      {"a/b/through_file.gd", "Not a directory (os error 20)"},
      {"a/none/file.gd", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    MirrorEntry e = open_in_mirror(root, c.rel);
    std::string got;
    // A failed open yields its failure text, and a folder is recognised from the stat mode instead
    // of being read.
    if (!e.fd.ok()) {
      got = e.failure.text();
    } else if (S_ISDIR(e.st.st_mode)) {
      got = "<dir>";
    } else {
      got = read_all(e.fd.get());
    }
    EXPECT_EQ(got, c.result) << c.rel;
  }
  // The mirror folder given through a link of its own.
  EXPECT_EQ(read_all(open_in_mirror(tmp / "alias", "via_alias.gd").fd.get()), "inside");
  // Even with the root reached through its own link, past_root still climbs to tmp and is refused.
  EXPECT_EQ(open_in_mirror(tmp / "alias", "a/b/past_root").failure.text(), "traversal rejected");
}

TEST_F(MirrorOpenTest, OnlyRegularFilesAreOpenedForReading) {
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  // Without a writer, an open for reading that could block would never return.
  MirrorEntry fifo = open_in_mirror(root, "pipe");
  ASSERT_TRUE(fifo.exists);
  EXPECT_TRUE(S_ISFIFO(fifo.st.st_mode));
  // The FIFO comes back with an O_PATH descriptor, which allows stat without opening it for
  // reading.
  EXPECT_EQ(::fcntl(fifo.fd.get(), F_GETFL) & O_PATH, O_PATH);

  const struct {
    const char* rel;
    std::string text;
  } refusals[] = {
      {"pipe", "not a regular file"},
      {"a/b", "Is a directory (os error 21)"},
      {"a/b/none.gd", "No such file or directory (os error 2)"},
  };
  for (const auto& r : refusals) {
    // A FIFO gets this function's own refusal, while a folder or a missing name gets the system's
    // text.
    Result<RegularFile> f = open_regular_in_mirror(root, r.rel);
    EXPECT_EQ(f.ok() ? "" : f.error(), r.text) << r.rel;
  }
  Result<RegularFile> file = open_regular_in_mirror(root, "a/b/file.gd");
  ASSERT_TRUE(file.ok()) << file.error();
  // Six bytes is the length of "inside".
  EXPECT_EQ(file->size, 6u);
  EXPECT_EQ(open_regular_in_mirror(tmp / "gone", "a.gd").error(), "No such file or directory (os error 2)");
}

TEST_F(MirrorOpenTest, ParentFoldersAreMadeInsideOnly) {
  fs::create_directory_symlink(tmp / "outside", root / "out");
  fs::create_directory_symlink("a", root / "in");
  // With creation on, the missing folders new and deeper are made under a, where the in link
  // points. The last name is returned for the caller to open.
  MirrorParent made = open_parent_in_mirror(root, "in/new/deeper/x.gd", true);
  ASSERT_TRUE(made.dir.ok()) << made.failure.text();
  EXPECT_EQ(made.name, "x.gd");
  EXPECT_TRUE(fs::is_directory(root / "a/new/deeper"));

  // The out link leaves the mirror, so the call fails with outside set and creates nothing there.
  MirrorParent refused = open_parent_in_mirror(root, "out/new/x.gd", true);
  EXPECT_FALSE(refused.dir.ok());
  EXPECT_TRUE(refused.failure.outside);
  EXPECT_FALSE(fs::exists(tmp / "outside/new"));

  // The last name is not looked at: a link there is the entry itself.
  MirrorParent link_itself = open_parent_in_mirror(root, "out", false);
  ASSERT_TRUE(link_itself.dir.ok());
  EXPECT_EQ(link_itself.name, "out");
  // Without creation, a missing folder fails with ENOENT in failure.code.
  EXPECT_EQ(open_parent_in_mirror(root, "none/x.gd", false).failure.code, ENOENT);
}

TEST_F(MirrorOpenTest, PathsLongerThanTheSystemLimitStillResolve) {
  // Every call here that names the whole path at once would fail with ENAMETOOLONG.
  std::string rel;
  while (rel.size() <= PATH_MAX) rel += "folder-with-a-long-name-" + std::to_string(rel.size()) + "/";
  rel += "f.gd";
  MirrorParent parent = open_parent_in_mirror(root, rel, true);
  ASSERT_TRUE(parent.dir.ok()) << parent.failure.text();
  // The file is created by name relative to the parent descriptor, so the long path is never
  // passed whole.
  UniqueFd out(::openat(parent.dir.get(), parent.name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(::write(out.get(), "deep", 4), 4);
  Result<RegularFile> file = open_regular_in_mirror(root, rel);
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(read_all(file->fd.get()), "deep");
}

TEST(MirrorRootOf, UndoesTheJoin) {
  // The relative name's normal components are removed from the end of the joined path, ignoring
  // empty and dot pieces. A relative joined path yields a relative root, and a single component
  // under / leaves /.
  EXPECT_EQ(mirror_root_of("/m/a/b", "a//b"), fs::path("/m"));
  EXPECT_EQ(mirror_root_of("/m/x", "./x/"), fs::path("/m"));
  EXPECT_EQ(mirror_root_of("/x", "x"), fs::path("/"));
  EXPECT_EQ(mirror_root_of("rel/x", "x"), fs::path("rel"));
}

}  // namespace
}  // namespace velmor::mirror
