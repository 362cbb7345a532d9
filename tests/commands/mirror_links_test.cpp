// Every reader that can upload or copy a mirror file, against the links a cloned
// repository or an unpacked archive can carry.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "command_fixture.hpp"
#include "fake_data_plane/fake_data_plane.hpp"
#include "mirror/hashing.hpp"
#include "reconcile/kept_copy.hpp"
#include "runtime/cancel.hpp"
#include "runtime/queue.hpp"
#include "watcher/watcher_loop.hpp"

namespace velmor::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::read_file;
using velmor::testing::write_file;
using velmor::testing::fake::FakeDataPlane;
using velmor::testing::fake::Reply;

// Fourteen bytes, which is the local_size that mirror_file_action reports for every inside case.
constexpr std::string_view kInside = "inside content";
constexpr std::string_view kSecret = "outside secret";

// The outcome each reader must show for a path: the content of inside.gd, a "traversal rejected"
// refusal, or the path treated as absent.
enum class Seen { inside, refused, missing };

struct LinkCase {
  const char* path;
  Seen seen;
};

// inside.gd is a file of the mirror; outside/ is a folder beside it.
const LinkCase kLinkCases[] = {
    {"inside.gd", Seen::inside},
    {"link_in.gd", Seen::inside},             // -> inside.gd
    {"sub/link_up.gd", Seen::inside},         // -> ../inside.gd
    {"link_abs_in.gd", Seen::inside},         // -> <mirror>/inside.gd
    {"link_link_in.gd", Seen::inside},        // -> link_in.gd
    {"folder_in/inside.gd", Seen::inside},    // folder_in -> .
    {"link_out.gd", Seen::refused},           // -> <outside>/secret.gd
    {"link_rel_out.gd", Seen::refused},       // -> ../outside/secret.gd
    {"folder_out/secret.gd", Seen::refused},  // folder_out -> <outside>
    {"link_link_out.gd", Seen::refused},      // -> link_out.gd
    {"sub/escape.gd", Seen::refused},         // -> ../../outside/secret.gd
    {"dangling.gd", Seen::missing},           // -> nothing.gd
    {"missing.gd", Seen::missing},
};

// Builds every link in kLinkCases. A relative target resolves from the folder the link sits in, so
// sub/link_up.gd reaches the mirror's own inside.gd.
class MirrorLinksTest : public LinkedGameTest {
 protected:
  void SetUp() override {
    LinkedGameTest::SetUp();
    const fs::path outside = dir_ / "outside";
    write_file(outside / "secret.gd", std::string(kSecret));
    write_file(mirror() / "inside.gd", std::string(kInside));
    fs::create_directories(mirror() / "sub");
    fs::create_symlink("inside.gd", mirror() / "link_in.gd");
    fs::create_symlink("../inside.gd", mirror() / "sub/link_up.gd");
    fs::create_symlink(mirror() / "inside.gd", mirror() / "link_abs_in.gd");
    fs::create_symlink("link_in.gd", mirror() / "link_link_in.gd");
    // A folder link back to the mirror root, so folder_in/inside.gd resolves to inside.gd.
    fs::create_directory_symlink(".", mirror() / "folder_in");
    fs::create_symlink(outside / "secret.gd", mirror() / "link_out.gd");
    fs::create_symlink("../outside/secret.gd", mirror() / "link_rel_out.gd");
    fs::create_directory_symlink(outside, mirror() / "folder_out");
    // The first hop stays inside but the chain ends outside, so the case must be refused.
    fs::create_symlink("link_out.gd", mirror() / "link_link_out.gd");
    fs::create_symlink("../../outside/secret.gd", mirror() / "sub/escape.gd");
    // The target does not exist, so this case must read the same as a path with nothing at it.
    fs::create_symlink("nothing.gd", mirror() / "dangling.gd");
  }
};

// The cloud hash given is the hash of the inside content, so every path that reads inside content
// must answer in_sync.
TEST_F(MirrorLinksTest, CommandReadersFollowOnlyLinksThatStayInside) {
  const std::string inside_hash = mirror::sha256_hex(kInside);
  for (const LinkCase& c : kLinkCases) {
    SCOPED_TRACE(c.path);
    const json args = {{"gameId", "1"}, {"path", c.path}};
    Answer read = call("read_local_file", args);
    Answer hash = call("hash_local_mirror_file", args);
    json action_args = args;
    action_args["cloudHash"] = inside_hash;
    Answer action = call("mirror_file_action", action_args);
    switch (c.seen) {
      case Seen::inside:
        ASSERT_TRUE(read.ok) << read.text;
        EXPECT_EQ(json::parse(read.text)["content"], kInside);
        // The hash answer is a JSON string, so it is compared with the dumped hash.
        EXPECT_EQ(hash.text, json(inside_hash).dump());
        EXPECT_EQ(action.text, R"({"action":"in_sync","local_size":14})");
        break;
      case Seen::refused:
        for (const Answer* a : {&read, &hash, &action}) {
          EXPECT_FALSE(a->ok);
          EXPECT_EQ(a->text, "traversal rejected");
        }
        break;
      // A dangling link reads like a missing file: the OS error from the read, a null hash, and a
      // download with null local size.
      case Seen::missing:
        EXPECT_EQ(read.text, "No such file or directory (os error 2)");
        EXPECT_EQ(hash.text, "null");
        EXPECT_EQ(action.text, R"({"action":"download","local_size":null})");
        break;
    }
  }
}

TEST_F(MirrorLinksTest, KeptCopyNeverCopiesAFileOutside) {
  for (const LinkCase& c : kLinkCases) {
    SCOPED_TRACE(c.path);
    // The result is the kept copy's name relative to the mirror. Each copy is removed so the next
    // case starts clean.
    Result<std::string> kept = reconcile::keep_local_copy(mirror() / c.path, c.path);
    switch (c.seen) {
      case Seen::inside:
        ASSERT_TRUE(kept.ok()) << kept.error();
        EXPECT_EQ(read_file(mirror() / *kept), kInside);
        fs::remove(mirror() / *kept);
        break;
      case Seen::refused:
        // A refusal is prefixed with "keep local copy of <path>: ".
        EXPECT_EQ(kept.ok() ? "" : kept.error(), "keep local copy of " + std::string(c.path) + ": traversal rejected");
        break;
      case Seen::missing:
        EXPECT_FALSE(kept.ok());
        break;
    }
  }
  // A write over a link that leaves the mirror keeps nothing of the file it points to.
  const std::string content = "cloud";
  json args = {{"gameId", "1"}, {"path", "link_out.gd"}, {"content", content}, {"encoding", "utf-8"},
               {"contentHash", mirror::sha256_hex(content)}};
  // The stored synced hash differs from what the link reaches. In that case a write keeps the
  // local file aside first, and this check shows that nothing is kept for a link that leaves the
  // mirror.
  ASSERT_TRUE(store().put_synced_hash("1", "link_out.gd", mirror::sha256_hex("older")).ok());
  EXPECT_EQ(error("write_local_mirror_file", args), "traversal rejected");
  // recursive_directory_iterator does not descend into folder links by default, and link entries
  // are skipped, so only real files in the mirror are read.
  for (const auto& e : fs::recursive_directory_iterator(mirror())) {
    if (e.is_symlink()) continue;
    if (e.is_regular_file()) {
      EXPECT_NE(read_file(e.path()), kSecret) << e.path();
    }
  }
  EXPECT_EQ(read_file(dir_ / "outside/secret.gd"), kSecret);
}

TEST_F(MirrorLinksTest, RawUploadSendsOnlyFilesInside) {
  FakeDataPlane server;
  server.route("PUT", "/api/sync/Game/raw", Reply::json(200, R"({"new_hash":"abc"})"));
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/api/sync/1?token=t";
  // A session whose URL names the fake data plane's port, so the raw upload's PUT reaches that
  // fake service.
  auto shared = std::make_shared<sync::SessionShared>("1", "Game", mirror(), state_->watcherMgr->known_hashes, url,
                                                      mirror::EngineKind::Godot);
  sync::SessionEnds ends = sync::make_session_ends(shared, state_->store);
  (void)runtime_.block_on(state_->syncMgr->register_session("1", std::move(ends.handle)));
  for (const LinkCase& c : kLinkCases) {
    SCOPED_TRACE(c.path);
    // Requests are cleared per case so that each case counts only its own upload.
    server.clear_requests();
    Answer up = call("push_local_file_raw", {{"gameId", "1"}, {"path", c.path}});
    switch (c.seen) {
      case Seen::inside:
        EXPECT_TRUE(up.ok) << up.text;
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].body, kInside);
        break;
      case Seen::refused:
        EXPECT_FALSE(up.ok);
        EXPECT_NE(up.text.find("traversal rejected"), std::string::npos) << up.text;
        EXPECT_TRUE(server.requests().empty());
        break;
      case Seen::missing:
        // A dangling link gets the same "does not exist locally" answer as a missing path, and
        // sends nothing.
        EXPECT_EQ(up.text, std::string(c.path) + " does not exist locally");
        EXPECT_TRUE(server.requests().empty());
        break;
    }
  }
}

TEST_F(MirrorLinksTest, WatcherReportsNoChangeThroughALinkOutside) {
  // The queue's sender stands in for the folder watcher, and the cancel pair stops the watcher
  // loop once the checks are done.
  auto [tx, rx] = rt::make_queue<platform::WatchItem>();
  auto [fire, cancel] = rt::make_cancel();
  auto known = std::make_shared<watcher::KnownHashes>();
  runtime_.spawn(watcher::run_mirror_watcher(events_, "1", mirror(), mirror::EngineKind::Godot, std::move(rx), known,
                                             std::move(cancel)));
  platform::FolderEvent ev{platform::FolderEventKind::modify, {}};
  // All cases travel in a single modify event.
  for (const LinkCase& c : kLinkCases) ev.paths.push_back(mirror() / c.path);
  // The last path tells that every one before it has been looked at.
  write_file(mirror() / "sentinel.gd", "s");
  ev.paths.push_back(mirror() / "sentinel.gd");
  ASSERT_TRUE(tx.send(ev));
  // Waits until the sentinel's event arrives, taken as a sign that every path before it has been
  // handled.
  ASSERT_TRUE(events_->wait_until([](const auto& seen) {
    for (const auto& e : seen)
      if (json::parse(e.payload)["path"] == "sentinel.gd") return true;
    return false;
  }));
  fire.fire();
  for (const LinkCase& c : kLinkCases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> names;
    for (const auto& e : events_->events()) {
      const json body = json::parse(e.payload);
      if (body["path"] != c.path) continue;
      names.push_back(e.name);
      if (e.name == watcher::kLocalChangeEvent) {
        // Any change event must carry the hash of the link's target content, not of the link.
        EXPECT_EQ(body["content_hash"], mirror::sha256_hex(kInside));
      }
    }
    switch (c.seen) {
      // Inside paths give exactly one change event, refused paths give none, and missing ones give
      // a single delete event.
      case Seen::inside: EXPECT_EQ(names, std::vector<std::string>{std::string(watcher::kLocalChangeEvent)}); break;
      case Seen::refused: EXPECT_TRUE(names.empty()); break;
      case Seen::missing: EXPECT_EQ(names, std::vector<std::string>{std::string(watcher::kLocalDeleteEvent)}); break;
    }
  }
}

}  // namespace
}  // namespace velmor::commands::testing
