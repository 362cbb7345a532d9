/*
 * Checks write_local_mirror_file, which puts cloud content into a linked game's mirror folder. A
 * call first checks the path, and skips or refuses before touching disk. It then announces the
 * expected hash to the watcher's known hashes and keeps an unsynced local edit aside as a copy,
 * emitting an event for it. Only after that does it write through a .sync.tmp file and record the
 * hash as last synced. The fixture's known() and manifest() read those two records back, and
 * TargetAtEventSink shows what stood at the path when each event went out.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>

#include "command_fixture.hpp"
#include "log/log.hpp"
#include "mirror/hashing.hpp"
#include "watcher/known_hashes.hpp"

namespace velmor::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::read_file;
using velmor::testing::write_file;

class MirrorWriteTest : public LinkedGameTest {
 protected:
  // With no hash given it hashes content itself, which only equals the written bytes for utf-8, so
  // base64 cases must pass the hash of the decoded bytes.
  static json args(const std::string& path, const std::string& content, const std::string& encoding = "utf-8",
                   std::optional<std::string> hash = std::nullopt, const std::string& game = "1") {
    return {{"gameId", game},     {"path", path},
            {"content", content}, {"encoding", encoding},
            {"contentHash", hash ? *hash : mirror::sha256_hex(content)}};
  }
  Answer write(const json& a) { return call("write_local_mirror_file", a); }
  std::optional<std::string> known(const std::string& path) {
    return runtime_.block_on(watcher::known_hash(*state_->watcherMgr->known_hashes, "1", path));
  }
  // Reads the game's last-synced hash; an empty optional means none is recorded for the path.
  std::optional<std::string> manifest(const std::string& path) { return *store().get_synced_hash("1", path); }
};

const char* kWrote = R"({"wrote":true,"skipped_reason":null})";

TEST_F(MirrorWriteTest, SkipsAndRefusalsTouchNothing) {
  log::Capture logs;
  struct Case {
    json args;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      // Protected comes before the link, so an unlinked game gets the skip.
      {args(".godot/cache.bin", "x", "utf-8", std::nullopt, "9"), true,
       R"({"wrote":false,"skipped_reason":"protected_path"})"},
      {args("a/CON.txt", "x"), true, R"({"wrote":false,"skipped_reason":"unsupported_name"})"},
      {args("../x.gd", "x"), false, "traversal rejected"},
      {args("", "x"), false, "empty path"},
      {args("x.gd", "x", "utf-8", std::nullopt, "9"), false, "Game 9 is not linked"},
  };
  for (const auto& c : cases) {
    Answer a = write(c.args);
    EXPECT_EQ(a.ok, c.ok) << c.args.dump();
    EXPECT_EQ(a.text, c.text) << c.args.dump();
  }
  EXPECT_TRUE(logs.contains(log::Level::Warn, "[mirror] refusing protected-path write: .godot/cache.bin"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "[mirror] skipping a/CON.txt: unsupported_name: "));
  // None of the five calls left a file or folder in the mirror, and the unsupported name was never
  // announced to the watcher.
  EXPECT_TRUE(fs::is_empty(mirror()));
  EXPECT_FALSE(known("a/CON.txt"));
}

TEST_F(MirrorWriteTest, WritesThroughATemporaryFileAndRecordsTheHash) {
  struct Case {
    const char* path;
    std::string content;
    std::string encoding;
    std::string bytes;
  };
  // For icon.png the expected file contents and hash are the decoded bytes given in the case, not
  // the base64 text sent.
  const Case cases[] = {
      {"player.gd", "extends Node\n", "utf-8", "extends Node\n"},
      {"scenes/main.tscn", "[gd_scene]", "utf-8", "[gd_scene]"},  // the missing folder is made
      {"empty.txt", "", "utf-8", ""},
      {"icon.png", "AP/+", "base64", std::string("\0\xff\xfe", 3)},
  };
  for (const auto& c : cases) {
    const std::string hash = mirror::sha256_hex(c.bytes);
    Answer a = write(args(c.path, c.content, c.encoding, hash));
    EXPECT_TRUE(a.ok) << c.path << ": " << a.text;
    EXPECT_EQ(a.text, kWrote) << c.path;
    EXPECT_EQ(read_file(mirror() / c.path), c.bytes) << c.path;
    EXPECT_EQ(manifest(c.path), hash) << c.path;
    EXPECT_EQ(known(c.path), hash) << c.path;
  }
  // After all four writes no temporary file remains anywhere, including inside the scenes folder
  // made for main.tscn.
  for (const auto& e : fs::recursive_directory_iterator(mirror()))
    EXPECT_FALSE(e.path().string().ends_with(".sync.tmp")) << e.path();
}

TEST_F(MirrorWriteTest, SameContentIsNotRewritten) {
  write_file(mirror() / "a.gd", "same");
  const fs::path file = mirror() / "a.gd";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ::usleep(20000);
  Answer a = write(args("a.gd", "same"));
  EXPECT_EQ(a.text, R"({"wrote":false,"skipped_reason":"hash_match"})");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(manifest("a.gd"), mirror::sha256_hex("same"));

  // Upper-case hex never equals a local hash: the file is written again.
  std::string upper = mirror::sha256_hex("same");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The manifest is reset to the lower-case hash so that only the sent hash differs; after the
  // write the manifest holds the hash exactly as sent.
  ASSERT_TRUE(store().put_synced_hash("1", "a.gd", mirror::sha256_hex("same")).ok());
  EXPECT_EQ(write(args("a.gd", "same", "utf-8", upper)).text, kWrote);
  EXPECT_EQ(manifest("a.gd"), upper);
}

// Passes every event on, and notes what stood at `target` when each went out.
class TargetAtEventSink : public EventSink {
 public:
  TargetAtEventSink(std::shared_ptr<EventSink> next, fs::path target) : next_(std::move(next)), target_(target) {}
  // Only broadcast events are recorded, and the target is read under the lock before the event is
  // passed on, so seen() shows the file as it was at emit time.
  void emit_all(std::string_view event, std::string payload) override {
    {
      std::lock_guard lk(mu_);
      seen_.push_back(fs::exists(target_) ? read_file(target_) : "<nothing>");
    }
    next_->emit_all(event, std::move(payload));
  }
  // Targeted events pass straight through and are not recorded.
  void emit_to(std::string_view label, std::string_view event, std::string payload) override {
    next_->emit_to(label, event, std::move(payload));
  }
  std::vector<std::string> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::shared_ptr<EventSink> next_;
  fs::path target_;
  // Mutable so the const seen() can lock it; it guards seen_ between emits and reads.
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST_F(MirrorWriteTest, UnsyncedLocalEditIsKeptAsideFirst) {
  // The sink wraps the fixture's events_, so events_->named still sees every event.
  auto sink = std::make_shared<TargetAtEventSink>(events_, mirror() / "a.gd");
  state_->app->events = sink;
  write_file(mirror() / "a.gd", "local edit");
  // The synced hash is of other text than the file holds, so the file counts as edited since the
  // last sync and must be kept aside.
  ASSERT_TRUE(store().put_synced_hash("1", "a.gd", mirror::sha256_hex("old")).ok());
  EXPECT_EQ(write(args("a.gd", "cloud")).text, kWrote);
  EXPECT_EQ(read_file(mirror() / "a.gd"), "cloud");

  auto kept = events_->named("sync://kept_local_copy");
  ASSERT_EQ(kept.size(), 1u);
  const json body = json::parse(kept[0].payload);
  EXPECT_EQ(body["game_id"], "1");
  EXPECT_EQ(body["payload"]["path"], "a.gd");
  const std::string copy = body["payload"]["copy_path"];
  // The copy sits beside the original as a.gd.local- followed by eight digits, a dash and six
  // digits.
  EXPECT_TRUE(std::regex_match(copy, std::regex(R"(a\.gd\.local-\d{8}-\d{6})"))) << copy;
  EXPECT_EQ(read_file(mirror() / copy), "local edit");
  // The event went out before the cloud content stood at the path.
  ASSERT_EQ(sink->seen().size(), 1u);
  EXPECT_NE(sink->seen()[0], "cloud");

  // A file unchanged since the last sync goes without a copy.
  events_->clear();
  // Now the synced hash matches the file's content, so the next write replaces it with no copy and
  // no event.
  ASSERT_TRUE(store().put_synced_hash("1", "a.gd", mirror::sha256_hex("cloud")).ok());
  EXPECT_EQ(write(args("a.gd", "cloud 2")).text, kWrote);
  EXPECT_TRUE(events_->named("sync://kept_local_copy").empty());
}

TEST_F(MirrorWriteTest, BadContentFailsAfterTheKeptCopy) {
  write_file(mirror() / "a.gd", "local edit");
  struct Case {
    std::string content;
    std::string encoding;
    std::string text;
  };
  // Encoding names are matched case-sensitively, so UTF-8 and Base64 are unknown.
  const Case cases[] = {
      {"Zg", "base64", "invalid base64: Invalid padding"},
      {"x", "UTF-8", "unknown encoding UTF-8"},
      {"x", "Base64", "unknown encoding Base64"},
  };
  for (const auto& c : cases) {
    // Each case uses its own hash, so known() shows the hash of that very call, set before the
    // encoding check or decoding failed.
    const std::string hash = mirror::sha256_hex("cloud " + c.encoding);
    Answer a = write(args("a.gd", c.content, c.encoding, hash));
    EXPECT_FALSE(a.ok) << c.encoding;
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(known("a.gd"), hash);  // announced before anything failed
    EXPECT_FALSE(manifest("a.gd"));
  }
  // Each call kept the local edit aside before it failed, and the copies stay.
  auto kept = events_->named("sync://kept_local_copy");
  // a.gd itself is never overwritten and no synced hash is ever recorded, so each of the three
  // calls finds the same unsynced edit and copies it again.
  ASSERT_EQ(kept.size(), std::size(cases));
  for (const auto& e : kept)
    EXPECT_EQ(read_file(mirror() / json::parse(e.payload)["payload"]["copy_path"].get<std::string>()), "local edit");
}

TEST_F(MirrorWriteTest, FolderAtTheTargetTakesTheTemporaryFileAlong) {
  // A folder named Makefile stands at the target, so the final step fails; the test accepts either
  // of two OS error codes for that failure.
  fs::create_directories(mirror() / "Makefile");
  write_file(mirror() / "Makefile" / "inner", "x");
  Answer a = write(args("Makefile", "all:"));
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.text.ends_with("(os error 21)") || a.text.ends_with("(os error 39)")) << a.text;
  EXPECT_FALSE(fs::exists(mirror() / "Makefile..sync.tmp"));
  // The folder and its file survive; as with bad content, the known hash is set but no synced hash
  // is recorded.
  EXPECT_EQ(read_file(mirror() / "Makefile" / "inner"), "x");
  EXPECT_EQ(known("Makefile"), mirror::sha256_hex("all:"));
  EXPECT_FALSE(manifest("Makefile"));
}

TEST_F(MirrorWriteTest, NothingIsWrittenThroughALinkThatLeavesTheMirror) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, mirror() / "linked");
  // Both a file directly under the link and one in a folder that would need creating there are
  // rejected, so nothing appears outside.
  EXPECT_EQ(write(args("linked/a.gd", "x")).text, "traversal rejected");
  EXPECT_EQ(write(args("linked/deeper/a.gd", "x")).text, "traversal rejected");
  EXPECT_TRUE(fs::is_empty(outside));

  // A link planted at the temporary name is not followed.
  write_file(outside / "victim", "keep");
  fs::create_symlink(outside / "victim", mirror() / "b.gd.sync.tmp");
  // The error text is the OS loop error that opening a final link without following it gives, and
  // victim keeps its text.
  Answer a = write(args("b.gd", "x"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(outside / "victim"), "keep");
}

}  // namespace
}  // namespace velmor::commands::testing
