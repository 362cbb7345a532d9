/*
 * Tests the sync data plane: file_ref downloads into a mirror folder and raw uploads of local
 * files, run against a fake HTTP server (plain and TLS) and, for the raw body path, a bare socket
 * server. The DataPlaneTest fixture owns a runtime, a temporary mirror folder, the plain fake, an
 * event sink, an in-memory state store and a known-hashes table. A download test builds a session
 * record whose ws URL points at a fake, runs file_ref_download_task to completion, then checks the
 * file_mirrored event, the log lines, the bytes on disk and the synced and known hashes.
 * RawUploadTest adds a sync manager with session "42" registered, so push_local_file_raw can find
 * the session URL. Many tests also check that the URL token never shows up in logs, events or
 * error texts.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "fake_data_plane/fake_data_plane.hpp"
#include "log/log.hpp"
#include "mirror/hashing.hpp"
#include "recording_event_sink.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_dir.hpp"
#include "sync/download.hpp"
#include "sync/raw_upload.hpp"
#include "sync/sync_manager.hpp"

namespace velmor::sync {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using testing::fake::FakeDataPlane;
using testing::fake::Reply;

// A distinct marker, so a plain substring search in expect_no_token finds any leak of the token.
constexpr std::string_view kToken = "TOKMARKER";

// The plain fake and a TLS one beside it, each with the session record and the client
// settings that reach it.
struct Served {
  const char* name;
  // Not owned: it points at the fixture's server_ or at a TLS fake on the test's stack, so a
  // Served must not outlive that fake.
  FakeDataPlane* server;
  // Session record whose URL is the ws or wss URL of this server.
  SessionSharedRef shared;
  // Empty for the plain fake; for the TLS fake it carries that fake's CA, so the client can verify
  // it.
  net::HttpSettings settings;
};

// Each test gets a fresh mirror folder, store, sink and fake server. Session "42" named "Game" is
// the only game the helpers build records for.
class DataPlaneTest : public ::testing::Test {
 protected:
  // Blocks the calling thread until the task finishes on the fixture's runtime and returns its
  // value. Tests use it to drive coroutines step by step.
  template <class T>
  T run(rt::Task<T> t) {
    return runtime_.block_on(std::move(t));
  }
  // The download takes its host and token from this URL. The target check in the first download
  // test shows the token appended to the file's own query.
  std::string ws_url() const {
    return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/api/sync/42?token=" + std::string(kToken);
  }
  // Static because it serves any TLS fake a test makes, not only server_.
  static std::string wss_url(const FakeDataPlane& tls) {
    return "wss://127.0.0.1:" + std::to_string(tls.port()) + "/api/sync/42?token=" + std::string(kToken);
  }
  // The record's name "Game" is what the raw upload puts in its request path. The shared known_
  // table is what known() reads back.
  SessionSharedRef make_shared_record(std::string url, mirror::EngineKind kind = mirror::EngineKind::Godot) {
    return std::make_shared<SessionShared>("42", "Game", dir_.path(), known_, std::move(url), kind);
  }
  // With no record given, the download goes to the plain fake through ws_url().
  void download(FileRef ref, SessionSharedRef shared = nullptr) {
    if (!shared) shared = make_shared_record(ws_url());
    run(file_ref_download_task(sink_, shared, store_, std::move(ref)));
  }
  std::vector<Served> both_servers(FakeDataPlane& tls);
  // Size and sha256 come from content, so the announced hash matches only when the fake serves
  // exactly those bytes. The default URL is a path relative to the sync host.
  FileRef ref(std::string path, const std::string& content, std::string url = "/files/blob?sig=1") {
    return FileRef{"req-1", std::move(path), content.size(), mirror::sha256_hex(content), std::move(url), true};
  }
  // Filters to the outcome event. Each download in these tests emits it once, on success and on
  // failure alike.
  std::vector<testing::RecordedEvent> mirrored() const { return sink_.named("sync://file_mirrored"); }
  // Dereferences the store's result, so a store error aborts the test, not just one check.
  std::optional<std::string> synced(const std::string& path) { return *store_->get_synced_hash("42", path); }
  // known_hash is a task, so it is run to completion on the runtime.
  std::optional<std::string> known(const std::string& path) {
    return run(watcher::known_hash(*known_, "42", path));
  }
  // The token never leaves the URL: not in a log line, an event or an error text.
  void expect_no_token(const std::string& extra = "") {
    for (auto& l : cap_.lines()) EXPECT_EQ(l.message.find(kToken), std::string::npos) << l.message;
    for (auto& e : sink_.events()) EXPECT_EQ(e.payload.find(kToken), std::string::npos) << e.payload;
    // For an error text returned to the caller rather than logged or emitted.
    EXPECT_EQ(extra.find(kToken), std::string::npos) << extra;
  }
  // Walks the whole mirror tree for the suffix download_temp_path adds. Tests use it to prove no
  // partial file was left behind.
  bool has_tmp_files() const {
    for (auto& e : fs::recursive_directory_iterator(dir_.path()))
      if (e.path().string().ends_with(".sync.tmp")) return true;
    return false;
  }

  // Declared before runtime_, so it is constructed before the runtime and destroyed after it.
  log::Capture cap_;
  // Two workers and two blocking threads, enough for a spawned download and the test's own
  // block_on to make progress together.
  rt::Runtime runtime_{rt::Runtime::Options{.workers = 2, .blocking_threads = 2}};
  // Mirror root. Some tests delete it, or place a link or a second file system inside it.
  testing::TempDir dir_;
  FakeDataPlane server_;
  testing::RecordingEventSink sink_;
  // In-memory store. The open result is dereferenced, so a failed open aborts the fixture.
  std::shared_ptr<store::StateStore> store_ = *store::open_memory_store();
  // One table shared by every record this fixture makes, so known() sees what any download wrote.
  watcher::KnownHashesRef known_ = std::make_shared<watcher::KnownHashes>();
};

// ---- download -------------------------------------------------------------------------

TEST(DownloadTempPath, NamesBesideTheTarget) {
  // The temporary file stays in the target's folder, so the final rename does not cross file
  // systems.
  EXPECT_EQ(download_temp_path("/m/hero.png"), fs::path("/m/hero.png.sync.tmp"));
  EXPECT_EQ(download_temp_path("/m/a.tar.gz"), fs::path("/m/a.tar.gz.sync.tmp"));
  // A name with no extension gets two dots before sync.tmp. std::filesystem gives .gitignore no
  // extension either, so it is handled the same way.
  EXPECT_EQ(download_temp_path("/m/Makefile"), fs::path("/m/Makefile..sync.tmp"));
  EXPECT_EQ(download_temp_path("/m/.gitignore"), fs::path("/m/.gitignore..sync.tmp"));
}

TEST_F(DataPlaneTest, DownloadWritesTheFileIntoNewFolders) {
  // Reply::pattern(300000) serves the same bytes as pattern_bytes(0, 300000), so the announced
  // hash matches.
  const std::string content = testing::fake::pattern_bytes(0, 300000);
  server_.route("GET", "/api/files/blob", Reply::pattern(300000));
  // Neither sub nor dir exists yet; the download has to create both.
  download(ref("sub/dir/big.bin", content));

  EXPECT_EQ(read_file(dir_ / "sub/dir/big.bin"), content);
  EXPECT_FALSE(has_tmp_files());
  auto ev = mirrored();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].payload.find("\"ok\":true"), std::string::npos) << ev[0].payload;
  EXPECT_NE(ev[0].payload.find("\"error\":null"), std::string::npos) << ev[0].payload;
  EXPECT_EQ(synced("sub/dir/big.bin"), mirror::sha256_hex(content));
  EXPECT_EQ(known("sub/dir/big.bin"), mirror::sha256_hex(content));
  EXPECT_TRUE(cap_.contains(log::Level::Info, "[sync] file_ref download start path=sub/dir/big.bin size=300000 game=42"));
  EXPECT_TRUE(cap_.contains(log::Level::Info, "[sync] file_ref download ok path=sub/dir/big.bin bytes=300000 game=42"));
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The ref's "/files/blob?sig=1" is requested under /api, and the token is joined with '&' after
  // the existing query.
  EXPECT_EQ(reqs[0].target, "/api/files/blob?sig=1&token=" + std::string(kToken));
  expect_no_token();
}

// A 204 is a success: its empty body becomes an empty file, which must hash to the
// announced value.
TEST_F(DataPlaneTest, EmptyBodyOf204WritesAnEmptyFile) {
  // An existing file with different content is replaced by the empty body.
  write_file(dir_ / "e.bin", "old");
  server_.route("GET", "/api/files/blob", Reply::empty(204));
  // ref of "" announces size 0 and the sha256 of no bytes.
  download(ref("e.bin", ""));
  ASSERT_EQ(mirrored().size(), 1u);
  EXPECT_NE(mirrored()[0].payload.find("\"ok\":true"), std::string::npos) << mirrored()[0].payload;
  EXPECT_EQ(read_file(dir_ / "e.bin"), "");
  EXPECT_TRUE(cap_.contains(log::Level::Info, "[sync] file_ref download ok path=e.bin bytes=0 game=42"));
}

TEST_F(DataPlaneTest, DownloadFailuresEndInOneEventAndLeaveTheTarget) {
  const std::string content = testing::fake::pattern_bytes(0, 3 << 20);  // several pieces
  struct Case {
    std::string name;
    Reply reply;
    FileRef ref;
    std::string error_prefix;
    bool target_is_folder = false;
  };
  // Same hash in capital letters. The expected error below shows the case difference counts as a
  // mismatch.
  FileRef upper = ref("a.bin", content);
  for (auto& c : upper.content_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<Case> cases;
  cases.push_back({"404", Reply::text(404, "no"), ref("a.bin", content), "HTTP 404 Not Found"});
  // 599 has no standard reason phrase, so the error text carries a placeholder instead.
  cases.push_back({"599", Reply::text(599, "no"), ref("a.bin", content), "HTTP 599 <unknown status code>"});
  cases.push_back({"mismatch", Reply::pattern(content.size()), upper,
                   "hash mismatch: expected " + upper.content_hash + ", got " + mirror::sha256_hex(content)});
  // No failure leaves its temporary file behind.
  cases.push_back({"cut at half", Reply::pattern(content.size()).cut(content.size() / 2), ref("a.bin", content),
                   "stream error: "});
  // The full body arrives, but renaming onto a non-empty folder fails at the last step.
  cases.push_back({"target is a folder", Reply::pattern(content.size()), ref("a.bin", content), "rename failed: ",
                   true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a clean target; the folder case would otherwise leave a folder behind
    // for the next case.
    fs::remove_all(dir_.path() / "a.bin.sync.tmp");
    fs::remove_all(dir_.path() / "a.bin");
    if (c.target_is_folder) {
      fs::create_directories(dir_ / "a.bin/inside");
    } else {
      write_file(dir_ / "a.bin", "local");
    }
    (void)store_->put_synced_hash("42", "a.bin", mirror::sha256_hex("local"));
    // Cleared per case, so the single-event and log checks see only this case.
    sink_.clear();
    cap_.clear();
    server_.route("GET", "/api/files/blob", c.reply);
    download(c.ref);
    auto ev = mirrored();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_NE(ev[0].payload.find("\"ok\":false"), std::string::npos);
    EXPECT_NE(ev[0].payload.find("\"error\":\"" + c.error_prefix), std::string::npos) << ev[0].payload;
    EXPECT_TRUE(cap_.contains(log::Level::Warn, "[sync] file_ref download FAILED path=a.bin game=42: " + c.error_prefix));
    EXPECT_FALSE(cap_.contains(log::Level::Info, "download ok"));
    if (c.target_is_folder) {
      EXPECT_TRUE(fs::is_directory(dir_ / "a.bin/inside"));
    } else {
      EXPECT_EQ(read_file(dir_ / "a.bin"), "local");
    }
    EXPECT_FALSE(fs::exists(dir_ / "a.bin.sync.tmp"));
    EXPECT_EQ(synced("a.bin"), mirror::sha256_hex("local"));
    // A failed download never writes the known-hashes table.
    EXPECT_EQ(known("a.bin"), std::nullopt);
    expect_no_token();
  }
}

TEST_F(DataPlaneTest, DownloadRefusalsBeforeTheTransferMakeNoRequest) {
  struct Case {
    FileRef ref;
    std::string url;
    std::string error;
  };
  // A URL on the right host and port that lacks the token.
  const std::string port = std::to_string(server_.port());
  std::vector<Case> cases = {
      {ref(".git/x.bin", "x"), ws_url(), ".git/x.bin is a protected path"},
      {ref("../x.bin", "x"), ws_url(), ""},  // the join's own text
      {ref("a.bin", "x"), "ws://127.0.0.1:" + port + "/api/sync/42", "ws url has no token"},
      {ref("a.bin", "x", "http://evil.example/steal"), ws_url(), "file_ref url is not a path on the sync host"},
      {ref("a.bin", "x", "//evil.example/steal"), ws_url(), "file_ref url is not a path on the sync host"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.ref.path + " " + c.ref.url);
    sink_.clear();
    cap_.clear();
    download(c.ref, make_shared_record(c.url));
    auto ev = mirrored();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_NE(ev[0].payload.find("\"ok\":false"), std::string::npos);
    EXPECT_NE(ev[0].payload.find("\"error\":\"" + c.error), std::string::npos) << ev[0].payload;
    // Unlike transfer failures, which log a Warn line, these refusals log nothing at all.
    EXPECT_TRUE(cap_.lines().empty());
  }
  // Checked once after all cases: no refusal reached the server.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "a.bin"));
}

TEST_F(DataPlaneTest, UnreachableServerFailsWithoutTheToken) {
  // Nothing is expected to listen on loopback port 1, so the connection fails and the error starts
  // with "request failed: ".
  auto shared = make_shared_record("ws://127.0.0.1:1/api/sync/42?token=" + std::string(kToken));
  download(ref("a.bin", "x"), shared);
  auto ev = mirrored();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].payload.find("\"error\":\"request failed: "), std::string::npos) << ev[0].payload;
  expect_no_token();
}

TEST_F(DataPlaneTest, FileAlreadyInPlaceIsConfirmedWithoutRequest) {
  // Local bytes already hash to the announced value, so the download confirms them without
  // fetching.
  write_file(dir_ / "a.bin", "same");
  download(ref("a.bin", "same"));
  EXPECT_TRUE(server_.requests().empty());
  ASSERT_EQ(mirrored().size(), 1u);
  EXPECT_NE(mirrored()[0].payload.find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(synced("a.bin"), mirror::sha256_hex("same"));
  EXPECT_EQ(known("a.bin"), mirror::sha256_hex("same"));
  // A confirmation is silent: no start or ok line is logged.
  EXPECT_TRUE(cap_.lines().empty());
}

TEST_F(DataPlaneTest, LocalEditIsKeptBeforeTheTransferEvenWhenItFails) {
  write_file(dir_ / "a.bin", "my edit");
  (void)store_->put_synced_hash("42", "a.bin", mirror::sha256_hex("base"));
  server_.route("GET", "/api/files/blob", Reply::text(500, "down"));
  download(ref("a.bin", "cloud"));
  auto ev = sink_.events();
  // The copy is kept before the request, so the edit survives even though the 500 fails the
  // download; the order of the two events shows this.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, "sync://kept_local_copy");
  EXPECT_EQ(ev[1].name, "sync://file_mirrored");
  EXPECT_EQ(read_file(dir_ / "a.bin"), "my edit");
  int copies = 0;
  for (auto& e : fs::directory_iterator(dir_.path()))
    if (e.path().filename().string().starts_with("a.bin.local-")) {
      ++copies;
      EXPECT_EQ(read_file(e.path()), "my edit");
    }
  // Exactly one a.bin.local-* copy, with the edited bytes.
  EXPECT_EQ(copies, 1);
}

TEST_F(DataPlaneTest, EditDuringTheTransferIsKeptBeforeTheRename) {
  write_file(dir_ / "a.bin", "base");
  (void)store_->put_synced_hash("42", "a.bin", mirror::sha256_hex("base"));
  const fs::path target = dir_ / "a.bin";
  server_.route("GET", "/api/files/blob", [target](const testing::fake::RecordedRequest&) {
    write_file(target, "edited meanwhile");  // a local tool writes while the body is on its way
    return Reply::bytes(std::make_shared<std::string>("cloud"));
  });
  download(ref("a.bin", "cloud"));
  // The downloaded bytes win the target; the concurrent edit goes to a kept copy.
  EXPECT_EQ(read_file(target), "cloud");
  auto kept = sink_.named("sync://kept_local_copy");
  ASSERT_EQ(kept.size(), 1u);
  bool found = false;
  for (auto& e : fs::directory_iterator(dir_.path()))
    if (e.path().filename().string().starts_with("a.bin.local-"))
      found = read_file(e.path()) == "edited meanwhile";
  EXPECT_TRUE(found);
  ASSERT_EQ(mirrored().size(), 1u);
  EXPECT_NE(mirrored()[0].payload.find("\"ok\":true"), std::string::npos);
}

TEST_F(DataPlaneTest, DownloadWaitsForAnotherWriterOfThePath) {
  server_.route("GET", "/api/files/blob", Reply::bytes(std::make_shared<std::string>("cloud")));
  auto shared = make_shared_record(ws_url());
  // The test holds the process-wide lock on the target path before the download starts.
  std::optional<PathLocks::Guard> held = run(PathLocks::process().lock(dir_ / "a.bin"));
  runtime_.spawn(file_ref_download_task(sink_, shared, store_, ref("a.bin", "cloud")));
  // Gives the spawned download time to reach the lock. Neither a request nor an event may appear
  // while the lock is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(mirrored().empty());
  // Releasing the guard lets the waiting download run to its event.
  held.reset();
  ASSERT_TRUE(sink_.wait_for_count("sync://file_mirrored", 1));
  EXPECT_EQ(read_file(dir_ / "a.bin"), "cloud");
}

TEST_F(DataPlaneTest, FolderLinkOutOfTheMirrorIsNotWrittenThrough) {
  testing::TempDir outside;
  // A link inside the mirror that points at a folder outside it.
  fs::create_directory_symlink(outside.path(), dir_ / "link");
  server_.route("GET", "/api/files/blob", Reply::bytes(std::make_shared<std::string>("cloud")));
  // Both an existing folder reached through the link and a new folder under it are refused.
  for (std::string path : {"link/a.bin", "link/new/a.bin"}) {
    SCOPED_TRACE(path);
    sink_.clear();
    download(ref(path, "cloud"));
    auto ev = mirrored();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_NE(ev[0].payload.find("folder lies outside the mirror folder"), std::string::npos) << ev[0].payload;
  }
  // Nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// The mirror folder went away (deleted by hand, a drive unmounted and back): the download
// makes it again, with the folders the target lies in.
TEST_F(DataPlaneTest, MissingMirrorFolderIsMadeAgain) {
  server_.route("GET", "/api/files/blob", Reply::bytes(std::make_shared<std::string>("cloud")));
  for (std::string path : {"a.bin", "sub/dir/a.bin"}) {
    SCOPED_TRACE(path);
    // The whole root is removed before each path, so both the root and any subfolders must be
    // created again.
    fs::remove_all(dir_.path());
    sink_.clear();
    download(ref(path, "cloud"));
    ASSERT_EQ(mirrored().size(), 1u);
    EXPECT_NE(mirrored()[0].payload.find("\"ok\":true"), std::string::npos) << mirrored()[0].payload;
    EXPECT_EQ(read_file(dir_ / path), "cloud");
    EXPECT_EQ(synced(path), mirror::sha256_hex("cloud"));
  }
}

std::vector<Served> DataPlaneTest::both_servers(FakeDataPlane& tls) {
  // Adds the TLS fake's CA as extra trust, so its certificate verifies.
  net::HttpSettings trusting;
  trusting.tls.extra_ca_pem = tls.ca_pem();
  return {
      {"http", &server_, make_shared_record(ws_url()), {}},
      {"https", &tls, make_shared_record(wss_url(tls)), trusting},
  };
}

// A server that goes silent, before its answer or within the body, fails the download
// once the stall time has passed without a byte; the partial file goes with it.
TEST_F(DataPlaneTest, SilentServerFailsTheDownload) {
  // The 60 s stall time becomes 1.8 s: time for a TLS handshake on a busy machine, which
  // is timed as one step.
  rt::ScopedTimeScale fast(0.03);
  FakeDataPlane tls_server(FakeDataPlane::Options{.tls = true});
  const std::vector<Served> servers = both_servers(tls_server);
  const std::string content = testing::fake::pattern_bytes(0, 3 << 20);
  struct Case {
    std::string name;
    Reply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"before the head", Reply::pattern(content.size()).stall_head(), "request failed: timed out"},
      {"within the body", Reply::pattern(content.size()).stall(1 << 20), "stream error: timed out"},
  };
  for (const Served& at : servers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(at.name) + ", " + c.name);
      sink_.clear();
      cap_.clear();
      at.server->route("GET", "/api/files/blob", c.reply);
      // Spawned, not run, so the 30 s wait below bounds a download that hangs instead of blocking
      // the test.
      runtime_.spawn(file_ref_download_task(sink_, at.shared, store_, ref("a.bin", content), at.settings));
      ASSERT_TRUE(sink_.wait_for_count("sync://file_mirrored", 1, std::chrono::seconds(30)));
      const std::string payload = mirrored()[0].payload;
      EXPECT_NE(payload.find("\"ok\":false"), std::string::npos) << payload;
      // The closing quote makes this an exact match for the whole error text.
      EXPECT_NE(payload.find("\"error\":\"" + c.error + "\""), std::string::npos) << payload;
      EXPECT_TRUE(cap_.contains(log::Level::Warn, "[sync] file_ref download FAILED path=a.bin game=42: " + c.error));
      // No target existed before, and a failure does not create one.
      EXPECT_FALSE(fs::exists(dir_ / "a.bin"));
      EXPECT_FALSE(has_tmp_files());
    }
  }
}

// A slow server that never stops sending is not a silent one, however long the body takes
// and however few bytes each pause brings.
TEST_F(DataPlaneTest, SlowServerThatKeepsSendingIsNotCut) {
  rt::ScopedTimeScale fast(0.02);  // the 60 s stall time becomes 1.2 s
  FakeDataPlane tls_server(FakeDataPlane::Options{.tls = true});
  // 96 KiB is 24 pieces of 4096 bytes. At 150 ms each that is about 3.6 s, three times the scaled
  // 1.2 s stall time.
  const std::string content = testing::fake::pattern_bytes(0, 96 * 1024);
  for (const Served& at : both_servers(tls_server)) {
    SCOPED_TRACE(at.name);
    sink_.clear();
    // 24 pieces 150 ms apart: the body takes three times the stall time.
    at.server->route("GET", "/api/files/blob",
                     Reply::pattern(content.size()).pace(4096, std::chrono::milliseconds(150)));
    // Run to completion: a pause shorter than the stall time must never trip it.
    run(file_ref_download_task(sink_, at.shared, store_, ref("slow.bin", content), at.settings));
    ASSERT_EQ(mirrored().size(), 1u);
    EXPECT_NE(mirrored()[0].payload.find("\"ok\":true"), std::string::npos) << mirrored()[0].payload;
    EXPECT_TRUE(read_file(dir_ / "slow.bin") == content);
    // Removed so that on the next server the file is not confirmed already in place without a
    // request.
    fs::remove(dir_ / "slow.bin");
  }
}

// A download that fills the disk gives the space back: the next write finds room.
TEST_F(DataPlaneTest, FullDiskKeepsNoPartialFile) {
  // 256 KiB of space, so the 400 KiB body below cannot fit.
  testing::SmallTmpfs disk(dir_ / "disk", 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string content = testing::fake::pattern_bytes(0, 400 * 1024);
  server_.route("GET", "/api/files/blob", Reply::pattern(content.size()));
  // The session's mirror root is the small tmpfs, not dir_.
  auto shared = std::make_shared<SessionShared>("42", "Game", disk.path(), known_, ws_url(), mirror::EngineKind::Godot);
  download(ref("big.bin", content), shared);
  ASSERT_EQ(mirrored().size(), 1u);
  // Error texts from the OS read as the strerror text followed by " (os error N)".
  const std::string full = std::string(std::strerror(ENOSPC)) + " (os error " + std::to_string(ENOSPC) + ")";
  EXPECT_NE(mirrored()[0].payload.find("\"error\":\"tmp write failed: " + full), std::string::npos)
      << mirrored()[0].payload;
  // Neither a target nor a temporary file stays on the full disk.
  EXPECT_TRUE(fs::is_empty(disk.path()));

  // 200 KiB fits in 256 KiB only if the failed download gave back every byte it had written.
  const std::string small = testing::fake::pattern_bytes(7, 200 * 1024);
  server_.route("GET", "/api/files/blob", Reply::bytes(std::make_shared<std::string>(small)));
  sink_.clear();
  download(ref("small.bin", small), shared);
  ASSERT_EQ(mirrored().size(), 1u);
  EXPECT_NE(mirrored()[0].payload.find("\"ok\":true"), std::string::npos) << mirrored()[0].payload;
  EXPECT_TRUE(read_file(disk.path() / "small.bin") == small);
}

// A folder that cannot be made reports what the file system said, and writes nothing.
TEST_F(DataPlaneTest, FolderThatCannotBeMadeGivesTheFileSystemsText) {
  write_file(dir_ / "plain-file", "not a folder");
  server_.route("GET", "/api/files/blob", Reply::bytes(std::make_shared<std::string>("cloud")));
  // The mirror root lies below a plain file, so creating its folders fails with ENOTDIR.
  auto shared = std::make_shared<SessionShared>("42", "Game", dir_.path() / "plain-file" / "mirror", known_,
                                                ws_url(), mirror::EngineKind::Godot);
  download(ref("sub/a.bin", "cloud"), shared);
  const std::string text = std::string(std::strerror(ENOTDIR)) + " (os error " + std::to_string(ENOTDIR) + ")";
  ASSERT_EQ(mirrored().size(), 1u);
  // The error is exactly the OS text, with no prefix.
  EXPECT_NE(mirrored()[0].payload.find("\"error\":\"" + text + "\""), std::string::npos) << mirrored()[0].payload;
  EXPECT_TRUE(cap_.contains(log::Level::Warn, "[sync] file_ref download FAILED path=sub/a.bin game=42: " + text));
  EXPECT_EQ(read_file(dir_ / "plain-file"), "not a folder");
  EXPECT_EQ(synced("sub/a.bin"), std::nullopt);
  EXPECT_EQ(known("sub/a.bin"), std::nullopt);
}

TEST_F(DataPlaneTest, DownloadOverTlsFromASecureSessionUrl) {
  FakeDataPlane tls_server(FakeDataPlane::Options{.tls = true});
  tls_server.route("GET", "/api/files/blob", Reply::bytes(std::make_shared<std::string>("cloud")));
  auto shared = make_shared_record(wss_url(tls_server));
  net::HttpSettings settings;
  settings.tls.extra_ca_pem = tls_server.ca_pem();
  // The wss scheme makes the file request go over TLS to the same host.
  run(file_ref_download_task(sink_, shared, store_, ref("a.bin", "cloud"), settings));
  ASSERT_EQ(mirrored().size(), 1u);
  EXPECT_NE(mirrored()[0].payload.find("\"ok\":true"), std::string::npos) << mirrored()[0].payload;
  EXPECT_EQ(read_file(dir_ / "a.bin"), "cloud");
  ASSERT_EQ(tls_server.requests().size(), 1u);
  EXPECT_TRUE(tls_server.requests()[0].tls);
}

// A large file over TLS arrives whole; with a server the client cannot verify, nothing is
// written at all.
TEST_F(DataPlaneTest, LargeTlsDownloadIsWholeAndAnUnknownCaWritesNothing) {
  FakeDataPlane tls_server(FakeDataPlane::Options{.tls = true});
  // 64 MiB whose bytes are computed from each index, so the content is not uniform.
  auto content = std::make_shared<std::string>(64u << 20, '\0');
  for (size_t i = 0; i < content->size(); ++i) (*content)[i] = static_cast<char>((i * 131) >> 7);
  tls_server.route("GET", "/api/files/blob", Reply::bytes(content));
  auto shared = make_shared_record(wss_url(tls_server));

  // Default settings do not trust the fake's CA. The download fails, and the checks show no file,
  // temp file or record is left.
  run(file_ref_download_task(sink_, shared, store_, ref("big.pck", "x"), net::HttpSettings{}));
  ASSERT_EQ(mirrored().size(), 1u);
  EXPECT_NE(mirrored()[0].payload.find("\"ok\":false"), std::string::npos) << mirrored()[0].payload;
  EXPECT_FALSE(fs::exists(dir_ / "big.pck"));
  EXPECT_FALSE(has_tmp_files());
  EXPECT_EQ(synced("big.pck"), std::nullopt);

  sink_.clear();
  net::HttpSettings settings;
  settings.tls.extra_ca_pem = tls_server.ca_pem();
  // Same record, now trusting the CA and announcing the real hash.
  run(file_ref_download_task(sink_, shared, store_, ref("big.pck", *content), settings));
  ASSERT_EQ(mirrored().size(), 1u);
  EXPECT_NE(mirrored()[0].payload.find("\"ok\":true"), std::string::npos) << mirrored()[0].payload;
  EXPECT_TRUE(read_file(dir_ / "big.pck") == *content);
  const std::string hash = mirror::sha256_hex(*content);
  EXPECT_EQ(synced("big.pck"), hash);
  EXPECT_EQ(known("big.pck"), hash);
  expect_no_token();
}

// ---- raw upload ---------------------------------------------------------------------

// The server may spell a path with "." or empty segments: the file and its records take
// the plain form the watcher and the next pass use, the event keeps the server's text.
TEST_F(DataPlaneTest, APathWithDotSegmentsIsRecordedWhereTheFileIsWritten) {
  server_.route("GET", "/api/files/blob", Reply::pattern(1000));
  const std::string content = testing::fake::pattern_bytes(0, 1000);
  // The target and its records use the plain form d/e.bin.
  download(ref("d/./e.bin", content));
  EXPECT_EQ(read_file(dir_ / "d/e.bin"), content);
  EXPECT_EQ(synced("d/e.bin"), mirror::sha256_hex(content));
  EXPECT_EQ(known("d/e.bin"), mirror::sha256_hex(content));
  EXPECT_FALSE(synced("d/./e.bin"));
  // Already in place under another spelling: confirmed under the plain one.
  download(ref("d//e.bin", content));
  // The second spelling was confirmed from disk, so there is still only one request.
  EXPECT_EQ(server_.requests().size(), 1u);
  ASSERT_EQ(mirrored().size(), 2u);
  // Each event carries the path exactly as the server sent it.
  EXPECT_NE(mirrored()[0].payload.find("\"path\":\"d/./e.bin\""), std::string::npos) << mirrored()[0].payload;
  EXPECT_NE(mirrored()[1].payload.find("\"path\":\"d//e.bin\""), std::string::npos) << mirrored()[1].payload;
  EXPECT_FALSE(synced("d//e.bin"));
  // Both spellings map to one record.
  EXPECT_EQ(*store_->count_synced_files("42"), 1);
}

class RawUploadTest : public DataPlaneTest {
 protected:
  // Builds the session's ends from a record pointing at the plain fake and registers its handle
  // under "42". The inbox and cancel receiver are kept as members for the test's length.
  void SetUp() override {
    SessionEnds ends = make_session_ends(make_shared_record(ws_url()), store_);
    inbox_ = std::move(ends.inbox);
    cancel_ = std::move(ends.cancel);
    (void)run(mgr_->register_session("42", std::move(ends.handle)));
  }
  // Game defaults to the registered "42"; other ids find no session.
  Result<std::string> upload(std::string path, std::optional<std::string> expected = std::nullopt,
                             std::string game = "42") {
    return run(push_local_file_raw(*store_, *mgr_, std::move(game), std::move(path), std::move(expected)));
  }
  // Built at member construction, before SetUp runs, on the same store_ that the fixture checks.
  std::shared_ptr<SyncManager> mgr_ = new_sync_manager(store_);
  SessionInbox inbox_;
  rt::CancelReceiver cancel_;
};

TEST_F(RawUploadTest, UploadStreamsTheFileAndRecordsTheServersHash) {
  write_file(dir_ / "sub/a b.bin", "payload");
  // The extra field is ignored; only new_hash is taken.
  server_.route("PUT", "/api/sync/Game/raw", Reply::json(200, R"({"other":1,"new_hash":"0123456789abcdef"})"));
  auto r = upload("sub/a b.bin", std::string("EXP"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "0123456789abcdef");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The slash and space in the path are percent-encoded; the token and then expected_hash follow.
  EXPECT_EQ(reqs[0].target, "/api/sync/Game/raw?path=sub%2Fa%20b.bin&token=" + std::string(kToken) +
                                "&expected_hash=EXP");
  EXPECT_EQ(reqs[0].body, "payload");
  EXPECT_EQ(reqs[0].header("Content-Length"), "7");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/octet-stream");
  // The recorded hash is the server's new_hash, not a hash computed locally.
  EXPECT_EQ(synced("sub/a b.bin"), "0123456789abcdef");
  EXPECT_EQ(known("sub/a b.bin"), "0123456789abcdef");
  EXPECT_TRUE(cap_.contains(log::Level::Info, "[sync] raw upload start path=sub/a b.bin bytes=7 game=42"));
  // The log shows the first 12 of the hash's 16 characters.
  EXPECT_TRUE(cap_.contains(log::Level::Info, "[sync] raw upload ok path=sub/a b.bin hash=0123456789ab game=42"));
  expect_no_token();
}

TEST_F(RawUploadTest, EmptyFileAndEmptyExpectedHash) {
  write_file(dir_ / "e.bin", "");
  // A one-element array is an accepted answer form.
  server_.route("PUT", "/api/sync/Game/raw", Reply::json(200, R"(["h"])"));
  auto r = upload("e.bin", std::string(""));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "h");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // An empty expected hash is still sent, as an empty value.
  EXPECT_TRUE(reqs[0].target.ends_with("&expected_hash=")) << reqs[0].target;
  EXPECT_EQ(reqs[0].header("Content-Length"), "0");
}

TEST_F(RawUploadTest, RefusalsBeforeTheRequest) {
  fs::create_directories(dir_ / "folder.bin");
  // addons/ is engine-owned for the Godot record this fixture builds.
  EXPECT_EQ(upload("addons/x.gd").error(), "write_blocked: addons/x.gd is engine-owned (sync-readonly)");
  EXPECT_EQ(upload(".git/x.bin").error(), "write_blocked: .git/x.bin is a protected path");
  EXPECT_EQ(upload("missing.bin").error(), "missing.bin does not exist locally");
  // A folder is refused with the same text as a missing file.
  EXPECT_EQ(upload("folder.bin").error(), "folder.bin does not exist locally");
  // Without a session the union of both rule documents decides, then the lookup fails.
  EXPECT_EQ(upload(".vite/x.js", std::nullopt, "7").error(), "write_blocked: .vite/x.js is a protected path");
  EXPECT_EQ(upload("a.bin", std::nullopt, "7").error(), "No active sync session for 7");
  // No refusal reached the server.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RawUploadTest, ServerAnswersBecomeErrorTexts) {
  write_file(dir_ / "a.bin", "x");
  // 400 'p's push the body well past the length the error text keeps.
  std::string long_body = "{\"pad\":\"" + std::string(400, 'p') + "\",\"detail\":{\"code\":\"write_blocked\"}}";
  std::string multibyte(301 * 2, '\0');
  multibyte.clear();
  // 301 two-byte characters make 602 bytes.
  for (int i = 0; i < 301; ++i) multibyte += "\xC3\xA9";
  struct Case {
    Reply reply;
    std::string error;
  };
  std::vector<Case> cases = {
      {Reply::json(409, R"({"detail":{"code":"write_blocked"}})"),
       R"(conflict: HTTP 409 Conflict: {"detail":{"code":"write_blocked"}})"},
      {Reply::json(403, R"({"detail":{"code":"write_blocked"}})"),
       R"(write_blocked: HTTP 403 Forbidden: {"detail":{"code":"write_blocked"}})"},
      {Reply::json(403, R"({"detail":{"code":"WRITE_BLOCKED"}})"),
       R"(HTTP 403 Forbidden: {"detail":{"code":"WRITE_BLOCKED"}})"},
      {Reply::json(403, R"({"detail":"write_blocked"})"), R"(HTTP 403 Forbidden: {"detail":"write_blocked"})"},
      {Reply::text(500, "oops"), "HTTP 500 Internal Server Error: oops"},
      {Reply::empty(500), "HTTP 500 Internal Server Error: "},
      {Reply::json(403, long_body), "write_blocked: HTTP 403 Forbidden: " + long_body.substr(0, 300)},
      {Reply::text(500, multibyte), "HTTP 500 Internal Server Error: " + multibyte.substr(0, 600)},
      {Reply::empty(204), "bad upload response: "},
      {Reply::json(200, R"({"new_hash":1})"), "bad upload response: "},
      {Reply::json(200, R"({"new_hash":null})"), "bad upload response: "},
      {Reply::json(200, R"({"new_hash":"a"} x)"), "bad upload response: "},
      {Reply::json(200, R"({"new_hash":"a","new_hash":"b"})"), "bad upload response: "},
  };
  for (auto& c : cases) {
    server_.route("PUT", "/api/sync/Game/raw", c.reply);
    auto r = upload("a.bin");
    ASSERT_FALSE(r.ok()) << c.error;
    // After the prefix comes the parser's own text, so only the prefix is compared.
    if (c.error.starts_with("bad upload response: ")) {
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // No case, success-shaped or not, recorded anything.
  EXPECT_EQ(synced("a.bin"), std::nullopt);
  EXPECT_EQ(known("a.bin"), std::nullopt);
}

// A server that answers on the request head and closes before the body is in: a refusal
// stands, a success does not, and neither records anything.
TEST_F(RawUploadTest, AnswerBeforeTheBodyIsNeverASuccess) {
  // 32 MiB cannot all be sent before the early answer arrives.
  write_file(dir_ / "big.bin", testing::fake::pattern_bytes(0, 32u << 20));
  struct Case {
    Reply reply;
    std::string error_prefix;
  };
  std::vector<Case> cases = {
      {Reply::json(200, R"({"new_hash":"h"})"), "upload failed: "},
      {Reply::json(403, R"({"detail":{"code":"write_blocked"}})"),
       R"(write_blocked: HTTP 403 Forbidden: {"detail":{"code":"write_blocked"}})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error_prefix);
    cap_.clear();
    // The fake answers as soon as the request head is in and then closes.
    server_.route_before_body("PUT", "/api/sync/Game/raw", c.reply);
    auto r = upload("big.bin");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
    EXPECT_FALSE(cap_.contains(log::Level::Info, "raw upload ok"));
    // The returned error text is checked for the token too.
    expect_no_token(r.error());
  }
  EXPECT_EQ(synced("big.bin"), std::nullopt);
  EXPECT_EQ(known("big.bin"), std::nullopt);
}

TEST_F(RawUploadTest, UnreachableServerFailsWithoutTheToken) {
  write_file(dir_ / "a.bin", "x");
  // Points the registered session at loopback port 1, where nothing is expected to listen.
  ASSERT_TRUE(run(mgr_->update_session_url("42", "ws://127.0.0.1:1/api/sync/42?token=" + std::string(kToken))).ok());
  auto r = upload("a.bin");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("upload failed: ")) << r.error();
  expect_no_token(r.error());
}

// One connection on 127.0.0.1; each wait on its sockets is bounded.
class OneConnectionServer {
 public:
  // Bound on every wait in this class, so a stuck client fails a test instead of hanging it.
  static constexpr int kWaitMs = 10'000;
  OneConnectionServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 in the zeroed address lets the kernel pick one; getsockname reads it back into a.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Backlog 1: the server takes a single connection.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen failed");
    port_ = ntohs(a.sin_port);
  }
  ~OneConnectionServer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  // Waits up to kWaitMs for a connection; returns false on timeout or a failed accept.
  bool accept() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) != 1) return false;
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // The request's head and `body_bytes` of its body, or what came before the connection ended.
  std::string read_request(std::size_t body_bytes) {
    std::string in;
    for (;;) {
      std::size_t head = in.find("\r\n\r\n");
      // Done once the blank line ending the head is in and body_bytes follow it. With the head
      // ending at index h and a 3-byte body, that is at least h + 7 bytes.
      if (head != std::string::npos && in.size() >= head + 4 + body_bytes) return in;
      pollfd p{conn_, POLLIN, 0};
      // A timeout, end of stream or read error returns whatever arrived so far.
      if (::poll(&p, 1, kWaitMs) != 1) return in;
      char buf[4096];
      ssize_t n = ::read(conn_, buf, sizeof buf);
      if (n <= 0) return in;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }
  // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; the result is ignored.
  void answer(std::string_view response) { (void)!::send(conn_, response.data(), response.size(), MSG_NOSIGNAL); }
  // True once the client has closed its end; what it sends meanwhile is dropped.
  bool closed_by_client() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
      // Time left is recomputed each pass, so the whole wait never exceeds kWaitMs.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{conn_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char buf[4096];
      const ssize_t n = ::read(conn_, buf, sizeof buf);
      // End of stream or any read error other than EINTR counts as closed.
      if (n == 0 || (n < 0 && errno != EINTR)) return true;
    }
  }

 private:
  int listener_ = -1, conn_ = -1;
  std::uint16_t port_ = 0;
};

// A body read that waits on the disk holds no worker: with one worker, another task
// still runs while the read waits (a pipe stands in for a slow disk), and the body goes
// out once the bytes come.
TEST(RawUploadBody, AReadThatWaitsHoldsNoWorker) {
  // With one worker, a read that held it would starve every other task.
  rt::Runtime runtime{rt::Runtime::Options{.workers = 1, .blocking_threads = 1}};
  OneConnectionServer server;
  int fds[2];
  // The pipe's read end is the body source; nothing is written yet, so the read has to wait.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::promise<void> worker_ran;
  // Sets the promise once it gets the worker.
  auto mark = [&]() -> rt::Task<void> {
    worker_ran.set_value();
    co_return;
  };
  auto upload = [&]() -> rt::Task<Result<std::string>> {
    co_return co_await put_raw_body(server.url("/up"), 3, fds[0]);
  };
  // block_on runs on another thread, because this thread has to act as the server.
  std::future<Result<std::string>> sent = std::async(std::launch::async, [&] { return runtime.block_on(upload()); });
  // Connected: the head goes out with the first piece of the body, so the read now waits.
  const bool connected = server.accept();
  // mark can run only if the waiting read left the worker free.
  runtime.spawn(mark());
  // Up to 10 s for mark to run while the body read waits.
  const bool free = worker_ran.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_EQ(::write(fds[1], "abc", 3), 3);  // lets the read end either way
  ::close(fds[1]);
  EXPECT_TRUE(connected);
  EXPECT_TRUE(free) << "the read held the only worker";
  const std::string request = server.read_request(3);
  EXPECT_TRUE(request.starts_with("PUT /up HTTP/1.1\r\n")) << request;
  EXPECT_TRUE(request.ends_with("\r\n\r\nabc")) << request;
  // 16 is the length of {"new_hash":"h"}.
  server.answer("HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n{\"new_hash\":\"h\"}");
  Result<std::string> got = sent.get();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "h");
}

// The result is dropped; the test watches only the socket.
rt::Task<void> upload_three_bytes(std::string url, int fd) { (void)co_await put_raw_body(std::move(url), 3, fd); }

// The runtime ends while an upload waits for its answer (the program quits): the
// transfer's thread stops with it, closing the connection unanswered, and an answer that
// comes after reaches nothing of the runtime that is gone.
TEST(RawUploadBody, AnUploadWaitingForItsAnswerStopsWithItsRuntime) {
  auto runtime = std::make_unique<rt::Runtime>(rt::Runtime::Options{.workers = 1, .blocking_threads = 1});
  OneConnectionServer server;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The pipe already holds all 3 bytes and is closed, so the body is complete and the client waits
  // only for the answer.
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  runtime->spawn(upload_three_bytes(server.url("/up"), fds[0]));
  ASSERT_TRUE(server.accept());
  const std::string request = server.read_request(3);
  ASSERT_TRUE(request.ends_with("\r\n\r\nabc")) << request;

  // Destroys the runtime while the upload waits for its answer.
  runtime.reset();
  EXPECT_TRUE(server.closed_by_client()) << "the transfer went on after its runtime ended";
  server.answer("HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n{\"new_hash\":\"h\"}");
  // The answer reaches a connection the client has already closed; it stays closed.
  EXPECT_TRUE(server.closed_by_client());
}

TEST(RawUploadBody, ReadFailureIsTheFileSystemsText) {
  rt::Runtime runtime{rt::Runtime::Options{.workers = 1, .blocking_threads = 1}};
  FakeDataPlane server;
  testing::TempDir dir;
  // A read on a directory descriptor fails with EISDIR.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // 16 bytes are announced, but none can be read.
  Result<std::string> r = runtime.block_on(put_raw_body(server.base_url() + "/up", 16, fd));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("upload failed: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(std::string(std::strerror(EISDIR)) + " (os error " + std::to_string(EISDIR) + ")"))
      << r.error();
}

TEST(PutResp, AcceptedForms) {
  // Whitespace around the object is accepted.
  EXPECT_EQ(parse_put_resp(R"( {"new_hash":"h"} )")->new_hash, "h");
  EXPECT_EQ(parse_put_resp(R"(["h"])")->new_hash, "h");
  // Repeats of other keys are accepted, and so is an empty hash.
  EXPECT_EQ(parse_put_resp(R"({"x":1,"x":2,"new_hash":""})")->new_hash, "");
  // Rejected: empty input, an object without new_hash, a non-string hash, an array of two, a bare
  // string, and trailing text.
  for (const char* bad : {"", "{}", R"({"new_hash":1})", R"(["h","i"])", R"("h")", R"({"new_hash":"h"}x)"})
    EXPECT_FALSE(parse_put_resp(bad).ok()) << bad;
}

}  // namespace
}  // namespace velmor::sync
