/*
 * Tests the reading commands on game 1, whose mirror is dir_/Game. read_local_file returns a file
 * inline with its path, content, encoding, hash, size and a binary flag; hash_local_mirror_file
 * returns just the hash, or null. The cases cover refusals, the inline size limit, how text or
 * base64 is chosen, folders, missing and unreadable files, and FIFOs read in parallel through a
 * Dispatcher. A last case covers mark_known_hash.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "command_fixture.hpp"
#include "mirror/base64.hpp"
#include "mirror/hashing.hpp"
#include "watcher/known_hashes.hpp"

namespace velmor::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::write_file;

// Largest size read_local_file returns inline; a file one byte longer is refused as
// file_too_large.
constexpr std::size_t kLimit = 8388608;

class ReadCommandsTest : public CommandTest {
 protected:
  // Links game 1 to an empty mirror folder before each test; no other game is linked.
  void SetUp() override {
    fs::create_directories(mirror());
    ASSERT_TRUE(store().upsert_link("1", "Game", mirror()).ok());
  }
  fs::path mirror() const { return dir_ / "Game"; }
  json read(const std::string& path) { return value("read_local_file", {{"gameId", "1"}, {"path", path}}); }
};

TEST_F(ReadCommandsTest, RefusalsBeforeAnyRead) {
  struct Case {
    const char* command;
    const char* game;
    const char* path;
    std::string text;  // prefix of the rejection
  };
  // Only read_local_file errors on a missing file; hash_local_mirror_file answers null there, as
  // FoldersAndMissingFiles shows.
  const Case cases[] = {
      {"read_local_file", "9", "a.gd", "Game 9 is not linked"},
      {"hash_local_mirror_file", "9", "a.gd", "Game 9 is not linked"},
      {"read_local_file", "1", "../x", "traversal rejected"},
      {"hash_local_mirror_file", "1", "../x", "traversal rejected"},
      {"read_local_file", "1", "a/CON.txt", "unsupported_name: "},
      {"hash_local_mirror_file", "1", "a/CON.txt", "unsupported_name: "},
      {"read_local_file", "1", "missing.gd", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const std::string text = error(c.command, {{"gameId", c.game}, {"path", c.path}});
    // A prefix match, since the unsupported_name text carries more after the colon.
    EXPECT_TRUE(text.starts_with(c.text)) << c.command << " " << c.path << ": " << text;
  }
}

TEST_F(ReadCommandsTest, InlineLimitIsTestedOnTheLength) {
  write_file(mirror() / "at.bin", std::string(kLimit, 'a'));
  write_file(mirror() / "over.bin", std::string(kLimit + 1, 'a'));
  const json at = read("at.bin");
  EXPECT_EQ(at["size"], kLimit);
  EXPECT_EQ(at["content"].get<std::string>().size(), kLimit);
  EXPECT_EQ(error("read_local_file", {{"gameId", "1"}, {"path", "over.bin"}}), "file_too_large");
}

TEST_F(ReadCommandsTest, TextOrBase64ByTheFirstWindow) {
  // The 0xff and zero byte sit just past the first 8192 bytes, which alone decide, so the file
  // stays text and the bad byte comes back as the replacement character EF BF BD.
  const std::string after_window = std::string(8192, 'a') + "\xff" + std::string("\0z", 2);
  const std::string cut_char = std::string(8191, 'a') + "\xe2\x82\xac";  // a euro sign across byte 8192
  struct Case {
    const char* name;
    std::string bytes;
    bool binary;
    std::string content;
  };
  // cut.txt ends its window in the middle of a three-byte character, which is enough to make the
  // whole file base64; a zero byte inside the window does the same for zero.bin.
  const Case cases[] = {
      {"empty.txt", "", false, ""},
      {"plain.gd", "extends Node\n", false, "extends Node\n"},
      {"late.txt", after_window, false, std::string(8192, 'a') + "\xef\xbf\xbd" + std::string("\0z", 2)},
      {"cut.txt", cut_char, true, mirror::base64_encode(cut_char)},
      {"zero.bin", std::string("a\0b", 3), true, "YQBi"},
  };
  for (const auto& c : cases) {
    write_file(mirror() / c.name, c.bytes);
    const json r = read(c.name);
    EXPECT_EQ(r["path"], c.name);
    EXPECT_EQ(r["is_binary"], c.binary) << c.name;
    EXPECT_EQ(r["encoding"], c.binary ? "base64" : "utf-8") << c.name;
    EXPECT_EQ(r["content"], c.content) << c.name;
    // size and content_hash always describe the raw bytes, whichever encoding the content uses.
    EXPECT_EQ(r["size"], c.bytes.size()) << c.name;
    EXPECT_EQ(r["content_hash"], mirror::sha256_hex(c.bytes)) << c.name;
  }
  // Keys in the web client's order.
  Answer raw = call("read_local_file", {{"gameId", "1"}, {"path", "empty.txt"}});
  EXPECT_EQ(raw.text,
            "{\"path\":\"empty.txt\",\"content\":\"\",\"encoding\":\"utf-8\",\"content_hash\":\"" +
                mirror::sha256_hex("") + "\",\"size\":0,\"is_binary\":false}");
}

TEST_F(ReadCommandsTest, PathIsEchoedAsSent) {
  write_file(mirror() / "scenes" / "main.tscn", "x");
  // The file is found, yet the path comes back exactly as sent, double slash and dot included.
  EXPECT_EQ(read("scenes//./main.tscn")["path"], "scenes//./main.tscn");
}

TEST_F(ReadCommandsTest, FoldersAndMissingFiles) {
  fs::create_directories(mirror() / "dir");
  // A folder is an OS error for read_local_file, but for hash_local_mirror_file it gives null,
  // like a missing file.
  EXPECT_EQ(error("read_local_file", {{"gameId", "1"}, {"path", "dir"}}), "Is a directory (os error 21)");
  EXPECT_TRUE(value("hash_local_mirror_file", {{"gameId", "1"}, {"path", "dir"}}).is_null());
  EXPECT_TRUE(value("hash_local_mirror_file", {{"gameId", "1"}, {"path", "none.gd"}}).is_null());
  write_file(mirror() / "a.gd", "abc");
  EXPECT_EQ(value("hash_local_mirror_file", {{"gameId", "1"}, {"path", "a.gd"}}), mirror::sha256_hex("abc"));
}

TEST_F(ReadCommandsTest, FifosAreRefusedAtOnceAndStarveNoWorker) {
  constexpr int kFifos = 9;  // more than the runtime has workers and blocking threads
  std::vector<fs::path> fifos;
  for (int i = 0; i < kFifos; ++i) {
    fifos.push_back(mirror() / ("pipe" + std::to_string(i)));
    ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0);
  }
  Dispatcher d(runtime_, state_);
  // Each dispatch returns a future filled by the answer callback; the promise is shared so that
  // the callback can outlive this lambda.
  auto dispatch = [&d](const std::string& name, json args) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    EXPECT_TRUE(d.invoke_dispatch(Invoke{name, std::move(args), [done](Answer a) { done->set_value(std::move(a)); }}));
    return answer;
  };
  std::vector<std::future<Answer>> reads;
  for (int i = 0; i < kFifos; ++i) reads.push_back(dispatch("read_local_file", {{"gameId", "1"}, {"path", "pipe" + std::to_string(i)}}));
  // An unrelated command must still be answered while the FIFO reads are pending, showing that
  // they hold no worker.
  std::future<Answer> root = dispatch("default_workspace_root", json::object());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  EXPECT_EQ(root.wait_until(until), std::future_status::ready) << "default_workspace_root never answered";
  for (auto& r : reads) EXPECT_EQ(r.wait_until(until), std::future_status::ready) << "a read of a FIFO never answered";
  // A read still waiting for a writer is let go, so that the runtime can stop.
  auto all_ready = [&] {
    for (auto& r : reads)
      if (r.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    return true;
  };
  // Opening a FIFO for writing without blocking succeeds only while a reader waits in open, and
  // releases that reader; the loop repeats until every read has answered or ten seconds pass.
  for (const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !all_ready() && std::chrono::steady_clock::now() < stop;) {
    for (const fs::path& p : fifos) {
      const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  EXPECT_TRUE(root.get().ok);
  // Every FIFO is refused as not a regular file, and hashing one gives null.
  for (auto& r : reads) EXPECT_EQ(r.get().text, "not a regular file");
  EXPECT_TRUE(value("hash_local_mirror_file", {{"gameId", "1"}, {"path", "pipe0"}}).is_null());
}

TEST_F(ReadCommandsTest, HashFailureNamesTheFile) {
  write_file(mirror() / "locked.gd", "abc");
  fs::permissions(mirror() / "locked.gd", fs::perms::none);
  // A process that can read a file with no permissions cannot produce this failure, so the test is
  // skipped.
  if (::access((mirror() / "locked.gd").c_str(), R_OK) == 0) GTEST_SKIP() << "running with rights to read anything";
  EXPECT_EQ(error("hash_local_mirror_file", {{"gameId", "1"}, {"path", "locked.gd"}}),
            "hash_file " + (mirror() / "locked.gd").string() + ": Permission denied (os error 13)");
}

TEST_F(ReadCommandsTest, MarkKnownHashStoresAnyTextForEveryGame) {
  // No gameId is given and neither path nor hash is checked, yet the value is found under game 42.
  EXPECT_TRUE(value("mark_known_hash", {{"path", "..//x"}, {"hash", "not a hash"}}).is_null());
  auto known = runtime_.block_on(watcher::known_hash(*state_->watcherMgr->known_hashes, "42", "..//x"));
  EXPECT_EQ(known, "not a hash");
}

}  // namespace
}  // namespace velmor::commands::testing
