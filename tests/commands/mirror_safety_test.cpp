/*
 * Exercises the mirror commands under load, and against a folder link that points outside the
 * mirror, using the linked-game fixture. The first test sends fifty large writes of one path
 * through a Dispatcher at once, alternating two commands. It then checks that the target, and
 * every other file left in the mirror folder, equals one submitted input in full, with no
 * temporary file left behind. The second test sends each writing or deleting command through a
 * link to an outside folder. Every one must be rejected, with nothing changed outside, nothing
 * queued and no kept-copy event.
 */
#include <filesystem>
#include <future>
#include <set>

#include "command_fixture.hpp"
#include "mirror/hashing.hpp"

namespace velmor::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::read_file;
using velmor::testing::write_file;

using MirrorSafetyTest = LinkedGameTest;

TEST_F(MirrorSafetyTest, ConcurrentWritersOfOnePathNeverMix) {
  constexpr int kCalls = 50;
  std::set<std::string> inputs;
  std::vector<std::future<Answer>> answers;
  Dispatcher d(runtime_, state_);
  for (int i = 0; i < kCalls; ++i) {
    // Large enough that an unguarded write would be seen half done.
    std::string content(256 * 1024, static_cast<char>('a' + i % 26));
    // The index suffix makes each of the 50 inputs distinct even though the fill letter repeats
    // every 26 calls, so a file stitched from two writes matches no entry in inputs.
    content += std::to_string(i);
    inputs.insert(content);
    json args = {{"gameId", "1"}, {"path", "same.gd"}, {"content", content}, {"encoding", "utf-8"}};
    std::string command = "push_local_edit";
    // Even calls use the mirror write, which needs a content hash, and odd calls use
    // push_local_edit, which needs a request id, so both commands race on same.gd.
    if (i % 2 == 0) {
      command = "write_local_mirror_file";
      args["contentHash"] = mirror::sha256_hex(content);
    } else {
      args["requestId"] = "r" + std::to_string(i);
    }
    auto done = std::make_shared<std::promise<Answer>>();
    answers.push_back(done->get_future());
    ASSERT_TRUE(d.invoke_dispatch(Invoke{command, std::move(args), [done](Answer a) { done->set_value(std::move(a)); }}));
  }
  for (auto& f : answers) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    Answer a = f.get();
    EXPECT_TRUE(a.ok) << a.text;
  }
  // The target, and every local version kept aside on the way, is one whole input.
  EXPECT_TRUE(inputs.contains(read_file(mirror() / "same.gd")));
  // Copies kept aside land in the same folder, so this loop checks them as well; a leftover
  // .sync.tmp entry would mean a temporary file was abandoned.
  for (const auto& e : fs::directory_iterator(mirror())) {
    EXPECT_FALSE(e.path().string().ends_with(".sync.tmp")) << e.path();
    EXPECT_TRUE(inputs.contains(read_file(e.path()))) << e.path();
  }
}

TEST_F(MirrorSafetyTest, NoCommandReachesThroughAFolderLinkThatLeavesTheMirror) {
  const fs::path outside = dir_ / "outside";
  write_file(outside / "victim.gd", "keep");
  fs::create_directory_symlink(outside, mirror() / "linked");
  const std::string content = "changed";
  struct Case {
    const char* command;
    json args;
  };
  const Case cases[] = {
      {"write_local_mirror_file",
       {{"path", "linked/victim.gd"}, {"content", content}, {"encoding", "utf-8"},
        {"contentHash", mirror::sha256_hex(content)}}},
      {"write_local_mirror_file",
       {{"path", "linked/new/a.gd"}, {"content", content}, {"encoding", "utf-8"},
        {"contentHash", mirror::sha256_hex(content)}}},
      {"push_local_edit",
       {{"requestId", "p"}, {"path", "linked/victim.gd"}, {"content", content}, {"encoding", "utf-8"}}},
      {"push_local_edit", {{"requestId", "p"}, {"path", "linked/new/a.gd"}, {"content", content}, {"encoding", "utf-8"}}},
      {"delete_local_file", {{"requestId", "d"}, {"path", "linked/victim.gd"}}},
      {"delete_local_mirror_file", {{"path", "linked/victim.gd"}}},
  };
  for (const auto& c : cases) {
    json args = c.args;
    args["gameId"] = "1";
    EXPECT_EQ(error(c.command, args), "traversal rejected") << c.command << " " << args["path"];
  }
  EXPECT_EQ(read_file(outside / "victim.gd"), "keep");
  std::vector<fs::path> outside_now;
  for (const auto& e : fs::recursive_directory_iterator(outside)) outside_now.push_back(e.path());
  EXPECT_EQ(outside_now, std::vector<fs::path>{outside / "victim.gd"});
  // push_local_edit was rejected before it queued anything, so game 1's outbox stays empty.
  EXPECT_TRUE(store().read_outbox("1", -1)->empty());
  EXPECT_TRUE(events_->named("sync://kept_local_copy").empty());
}

}  // namespace
}  // namespace velmor::commands::testing
