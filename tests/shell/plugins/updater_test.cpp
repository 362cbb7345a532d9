// Self-update against a loopback update server, with a stand-in program file and keys the
// minisign tool made for the test.
#include "shell/plugins/updater.hpp"

#include <sys/stat.h>

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "fake_update_server/fake_update_server.hpp"
#include "shell/plugins/minisign_tool.hpp"
#include "support/temp_dir.hpp"

namespace velmor::shell::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeUpdateServer;
using testing::MinisignKey;
using testing::read_file;
using testing::sha256_hex;
using testing::write_file;

// The check route every test sets up is this template with target "linux", arch "x86_64" and
// current_version "1.1.338" filled in. That version comes from settings(), so changing it there
// means changing kFilledPath too.
constexpr const char* kEndpointPath = "/api/desktop/updates/{{target}}/{{arch}}/{{current_version}}";
constexpr const char* kFilledPath = "/api/desktop/updates/linux/x86_64/1.1.338";

// The function-local static makes one key the first time it is asked for and shares it across
// every test in the process. The public half goes into the settings, so signatures made with it
// are the trusted ones.
MinisignKey& key() {
  static MinisignKey k;
  return k;
}
// A second key that the settings never name, used to sign the served file for the wrong-key case.
MinisignKey& other_key() {
  static MinisignKey k;
  return k;
}

class UpdaterTest : public ::testing::Test {
 protected:
  // The program is a script that prints the current version. The served body is 300000 filler
  // bytes followed by a script that prints 9.9.9, so it is far larger than the 1000 bytes that
  // start_held_download holds back.
  UpdaterTest() {
    write_file(program, "#!/bin/sh\necho 1.1.338\n");
    // owner_all replaces every permission bit with owner read, write and execute. The install test
    // later checks that the replacing file still has owner_exec.
    fs::permissions(program, fs::perms::owner_all);
    write_file(served_file, std::string(300000, 'u') + "#!/bin/sh\necho 9.9.9\n");
    served = read_file(served_file);
    // The signature covers the bytes on disk, and served holds exactly those bytes. So what the
    // route returns and what was signed match until a case changes one of them.
    served_sig = testing::base64(key().sign(served_file));
    server.route("/files/velmor", {200, "application/octet-stream", served});
  }

  // An empty list means a single endpoint on the fixture server. allow_loopback_http lets that
  // plain-http loopback origin through; without it, check and download answer "the update URL must
  // use https".
  UpdaterSettings settings(std::vector<std::string> endpoints = {}) {
    UpdaterSettings s;
    s.endpoints = endpoints.empty() ? std::vector<std::string>{server.origin() + kEndpointPath} : endpoints;
    s.pubkey = key().public_key_base64();
    s.current_version = "1.1.338";
    s.program = program;
    s.allow_loopback_http = true;
    return s;
  }

  // Routing kFilledPath again replaces the previous answer, so one Updater can be shown several
  // offers one after another. The path argument points the offered url at a different file route.
  void offer(const std::string& version, const std::string& signature, const std::string& path = "/files/velmor") {
    nlohmann::json j{{"version", version},
                     {"notes", "what is new"},
                     {"date", "2026-12-01T00:00:00Z"},
                     {"url", server.origin() + path},
                     {"signature", signature}};
    server.route(kFilledPath, {200, "application/json", j.dump()});
  }

  // Both helpers run the Updater's coroutine on the fixture runtime and block until it completes.
  // A null events pointer leaves the progress callback empty.
  Result<std::optional<UpdateInfo>> check(Updater& u) { return runtime.block_on(u.check(runtime.executor())); }
  Status download(Updater& u, const UpdateInfo& info, std::vector<DownloadEvent>* events = nullptr) {
    ProgressFn progress;
    if (events) progress = [events](const DownloadEvent& e) { events->push_back(e); };
    return runtime.block_on(u.download(runtime.executor(), info, progress));
  }
  // A download whose server holds back the body's last 1000 bytes (the client hands on a
  // piece only once its read buffer is full); answers once the temporary file is being
  // written. server.release() lets the rest come.
  std::future<Status> start_held_download(Updater& u, const UpdateInfo& info) {
    // Replacing the /files/velmor route makes the server send all but the last 1000 bytes and then
    // wait for server.release(). The Started event alone is not enough: the wait is for the first
    // Progress event.
    FakeUpdateServer::Route held{200, "application/octet-stream", served};
    held.hold_after = served.size() - 1000;
    server.route("/files/velmor", held);
    // The promise and the once_flag are shared pointers because the progress callback is copied
    // into the async task and may run many times. call_once keeps set_value to one call, since a
    // second call would throw.
    auto writing = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    std::future<void> in_flight = writing->get_future();
    ProgressFn progress = [writing, once](const DownloadEvent& e) {
      if (e.kind == DownloadEvent::Kind::Progress) std::call_once(*once, [&] { writing->set_value(); });
    };
    // u is captured by reference, so the Updater must outlive the returned future's get().
    auto done = std::async(std::launch::async, [this, &u, info, progress] {
      return runtime.block_on(u.download(runtime.executor(), info, progress));
    });
    // EXPECT rather than ASSERT, so the future is still returned and the caller can release the
    // server and collect the result.
    EXPECT_EQ(in_flight.wait_for(20s), std::future_status::ready);
    return done;
  }
  // Only the program file is left in its folder: no temporary file survives.
  std::vector<std::string> folder_entries() {
    std::vector<std::string> names;
    // directory_iterator gives no fixed order. The tests therefore compare against a single name
    // or only count entries.
    for (const auto& e : fs::directory_iterator(bin)) names.push_back(e.path().filename().string());
    return names;
  }

  rt::Runtime runtime{rt::Runtime::Options{2, 2}};
  FakeUpdateServer server;
  testing::TempDir dir;
  // Members initialize in declaration order, so dir already exists here. program and served_file
  // below rely on bin, and the constructor body runs only after all of them are ready.
  fs::path bin = [this] {
    fs::create_directories(dir / "bin");
    return dir / "bin";
  }();
  fs::path program = bin / "velmor";
  fs::path served_file = dir / "served.bin";
  std::string served, served_sig;
};

TEST_F(UpdaterTest, CheckReportsOnlyAStrictlyNewerVersion) {
  Updater updater(settings());
  offer("9.9.9", served_sig);
  auto found = check(updater);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "9.9.9");
  EXPECT_EQ((*found)->current_version, "1.1.338");
  EXPECT_EQ((*found)->notes, "what is new");
  EXPECT_EQ(update_json(**found)["version"], "9.9.9");

  // A same version, an older one, and a pre-release of the current version ("1.1.338-rc.1" ranks
  // below "1.1.338") must each give no update rather than an error.
  for (const char* same_or_older : {"1.1.338", "1.1.337", "1.1.338-rc.1"}) {
    offer(same_or_older, served_sig);
    auto none = check(updater);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value()) << same_or_older;
  }

  // A 204 answer with no body means "no update": the check succeeds with an empty optional.
  server.route(kFilledPath, {204});
  auto no_content = check(updater);
  ASSERT_TRUE(no_content) << no_content.error();
  EXPECT_FALSE(no_content->has_value());
}

TEST_F(UpdaterTest, CheckSendsTheFilledTemplateAndNothingElse) {
  Updater updater(settings());
  server.route(kFilledPath, {204});
  ASSERT_TRUE(check(updater));
  const std::vector<std::string> heads = server.requests();
  // One request means the check made no retry and no second call.
  ASSERT_EQ(heads.size(), 1u);
  const std::string port = server.origin().substr(server.origin().rfind(':') + 1);
  // The recorded head equals the request line plus Host, so the Updater sends no other header.
  EXPECT_EQ(heads[0], std::string("GET ") + kFilledPath + " HTTP/1.1\r\nHost: 127.0.0.1:" + port);
}

TEST_F(UpdaterTest, NextEndpointOnANetworkErrorOrANon2xxAnswer) {
  offer("9.9.9", served_sig);
  FakeUpdateServer failing;
  failing.route(kFilledPath, {500, "text/plain", "down"});
  // The endpoints are tried in order: one that cannot be reached, one answering 500, then the
  // working server.
  Updater updater(settings({FakeUpdateServer::dead_origin() + kEndpointPath, failing.origin() + kEndpointPath,
                            server.origin() + kEndpointPath}));
  auto found = check(updater);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "9.9.9");
  // The failing endpoint is asked exactly once before the Updater moves on.
  EXPECT_EQ(failing.requests().size(), 1u);

  Updater all_down(settings({FakeUpdateServer::dead_origin() + kEndpointPath, failing.origin() + kEndpointPath}));
  auto none = check(all_down);
  ASSERT_FALSE(none);
  // When every endpoint fails, the error reported is that of the last endpoint tried.
  EXPECT_EQ(none.error(), "the update server answered 500 Internal Server Error");
}

TEST_F(UpdaterTest, CheckRefusesPlainHttpAndBadAnswers) {
  offer("9.9.9", served_sig);
  UpdaterSettings release = settings();
  release.allow_loopback_http = false;
  Updater strict(release);
  auto refused = check(strict);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the update URL must use https");
  // The scheme is refused before any request leaves.
  EXPECT_TRUE(server.requests().empty());

  Updater updater(settings());
  // The bodies are: one that is not JSON, one missing url and signature, and one whose version is
  // not a version.
  for (const std::string& body : {std::string("not json"), std::string(R"({"version":"9.9.9"})"),
                                  std::string(R"({"version":"nine","url":"x","signature":"y"})")}) {
    server.route(kFilledPath, {200, "application/json", body});
    EXPECT_FALSE(check(updater)) << body;
  }
}

TEST_F(UpdaterTest, DownloadReportsProgressAndInstallReplacesTheProgram) {
  Updater updater(settings());
  offer("9.9.9", served_sig);
  auto found = check(updater);
  ASSERT_TRUE(found && found->has_value());
  std::vector<DownloadEvent> events;
  Status got = download(updater, **found, &events);
  ASSERT_TRUE(got) << got.error();
  // At the least, Started, one Progress and Finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, DownloadEvent::Kind::Started);
  EXPECT_EQ(events.front().content_length, served.size());
  EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Finished);
  std::uint64_t pieces = 0;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, DownloadEvent::Kind::Progress);
    pieces += events[i].chunk_length;
  }
  // The Progress pieces add up to exactly the served body, and Started announced the same length.
  EXPECT_EQ(pieces, served.size());
  // The program is untouched until the install.
  EXPECT_EQ(read_file(program), "#!/bin/sh\necho 1.1.338\n");

  Status installed = updater.install(**found);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(sha256_hex(read_file(program)), sha256_hex(served));
  EXPECT_TRUE((fs::status(program).permissions() & fs::perms::owner_exec) != fs::perms::none);
  // The temporary file is gone after install.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"velmor"});
}

TEST_F(UpdaterTest, EveryRefusalLeavesTheProgramByteIdentical) {
  const std::string before = sha256_hex(read_file(program));
  std::string flipped = served;
  // Changes one byte inside the filler part, so the length still matches and only the signature
  // check can catch it.
  flipped[12345] ^= 0x20;
  write_file(dir / "other.bin", "another file");
  const std::string other_file_sig = testing::base64(key().sign(dir / "other.bin"));
  const std::string wrong_key_sig = testing::base64(other_key().sign(served_file));
  FakeUpdateServer elsewhere;
  elsewhere.route("/files/velmor", {200, "application/octet-stream", served});

  struct Case {
    const char* what;
    FakeUpdateServer::Route file;
    std::string signature;
    std::string error_part;
  } cases[] = {
      {"a flipped byte", {200, "application/octet-stream", flipped}, served_sig, "does not match the file"},
      {"a wrong key", {200, "application/octet-stream", served}, wrong_key_sig, "made with another key"},
      {"a signature of another file", {200, "application/octet-stream", served}, other_file_sig,
       "does not match the file"},
      {"a truncated download", {200, "application/octet-stream", served, {}, served.size() / 2}, served_sig,
       "has not been downloaded"},
      {"no signature", {200, "application/octet-stream", served}, "", "has no signature"},
      {"a malformed signature", {200, "application/octet-stream", served}, testing::base64("garbage"),
       "the signature is malformed"},
      {"a redirect to another host",
       {302, "text/plain", "", {{"Location", elsewhere.origin() + "/files/velmor"}}},
       served_sig,
       "has not been downloaded"},
  };
  // Each case gets a fresh Updater, so nothing kept from an earlier case affects the install.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.route("/files/c", c.file);
    offer("9.9.9", c.signature, "/files/c");
    Updater updater(settings());
    auto found = check(updater);
    ASSERT_TRUE(found && found->has_value());
    (void)download(updater, **found);
    Status installed = updater.install(**found);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find(c.error_part), std::string::npos) << installed.error();
    // Every refusal leaves the program's hash unchanged and no temporary file beside it.
    EXPECT_EQ(sha256_hex(read_file(program)), before);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"velmor"});
  }
  // The redirect to another host is never followed.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(UpdaterTest, DownloadRefusesAFileOverTheCapAndPlainHttpUrls) {
  UpdaterSettings small = settings();
  // The cap is far below the 300000-plus bytes served, so the announced length alone refuses the
  // download.
  small.max_bytes = 1000;
  Updater updater(small);
  offer("9.9.9", served_sig);
  auto found = check(updater);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(download(updater, **found).error(), "the update is larger than allowed");

  // Without a length, the cap holds on what arrives.
  server.route("/files/unsized", {200, "application/octet-stream", served, {}, {}, false});
  UpdateInfo unsized = **found;
  unsized.url = server.origin() + "/files/unsized";
  EXPECT_FALSE(download(updater, unsized));
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"velmor"});

  UpdateInfo plain = **found;
  plain.url = "http://updates.example/files/velmor";
  // Downloads require https just as checks do.
  EXPECT_EQ(download(updater, plain).error(), "the update URL must use https");
}

TEST_F(UpdaterTest, OneDownloadAtATimeAndNoTemporaryFileOutlivesItsUse) {
  Updater updater(settings());
  offer("9.9.9", served_sig);
  auto found = check(updater);
  ASSERT_TRUE(found && found->has_value());

  // A finished download that is not installed gives way to the next one.
  ASSERT_TRUE(download(updater, **found));
  // The second download replaces the first kept file. Hence two entries: the program and one kept
  // file.
  ASSERT_TRUE(download(updater, **found));
  EXPECT_EQ(folder_entries().size(), 2u);

  // While one runs, a second download and an install are refused and leave it alone.
  auto first = start_held_download(updater, **found);
  // Bounded: the held server answers nothing else, so a second download that went out
  // would wait for it.
  auto second = std::async(std::launch::async, [&] { return download(updater, **found); });
  // Taken before the release, so only a refusal that needs no network can be ready here.
  const bool refused_at_once = second.wait_for(20s) == std::future_status::ready;
  // An install during a running download answers as if nothing had been downloaded, and it leaves
  // the running download alone.
  Status early = updater.install(**found);
  // The program and the temporary file being written.
  const auto during = folder_entries();
  // The unheld route is restored before the release, so nothing later is held back.
  server.route("/files/velmor", {200, "application/octet-stream", served});
  server.release();
  Status got = first.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(refused_at_once);
  EXPECT_EQ(during.size(), 2u);
  Status refused = second.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the update cannot be downloaded: an update is already being downloaded");
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().find("has not been downloaded"), std::string::npos) << early.error();

  // Only the finished download is installed; the refused attempts changed nothing.
  Status installed = updater.install(**found);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(sha256_hex(read_file(program)), sha256_hex(served));
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"velmor"});
}

TEST_F(UpdaterTest, ShuttingDownRemovesTheKeptAndTheRunningDownloadAtOnce) {
  const std::string before = sha256_hex(read_file(program));
  const std::string closing = "the update cannot be downloaded: the program is closing";
  offer("9.9.9", served_sig);

  Updater kept(settings());
  auto found = check(kept);
  ASSERT_TRUE(found && found->has_value());
  ASSERT_TRUE(download(kept, **found));
  // Shutting down deletes the kept download straight away, and afterwards install and download
  // both refuse.
  kept.shut_down();
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"velmor"});
  EXPECT_FALSE(kept.install(**found));
  Status later = download(kept, **found);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), closing);

  Updater running(settings());
  auto first = start_held_download(running, **found);
  // Shutting down while the body is held deletes the temporary file at once. The download itself
  // only ends after the release, with the closing error.
  running.shut_down();
  const auto at_once = folder_entries();
  server.release();
  Status ended = first.get();
  EXPECT_EQ(at_once, std::vector<std::string>{"velmor"});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), closing);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"velmor"});
  EXPECT_EQ(sha256_hex(read_file(program)), before);
}

TEST_F(UpdaterTest, AnUnknownProgramFileRefusesDownloadAndInstall) {
  offer("9.9.9", served_sig);
  // An empty path and a bare relative name both count as an unknown program file.
  for (const fs::path& unknown : {fs::path(), fs::path("velmor")}) {
    SCOPED_TRACE(unknown.string());
    UpdaterSettings s = settings();
    s.program = unknown;
    Updater updater(s);
    auto found = check(updater);
    ASSERT_TRUE(found && found->has_value());
    Status got = download(updater, **found);
    Status installed = updater.install(**found);
    ASSERT_FALSE(got);
    ASSERT_FALSE(installed);
    EXPECT_EQ(got.error(), "the update cannot be downloaded: the program file is unknown");
    EXPECT_EQ(installed.error(), "the update cannot be installed: the program file is unknown");
  }
  // Nothing was fetched, so nothing was written anywhere.
  for (const std::string& head : server.requests()) EXPECT_EQ(head.find("/files/"), std::string::npos) << head;
  EXPECT_EQ(read_file(program), "#!/bin/sh\necho 1.1.338\n");
}

}  // namespace
}  // namespace velmor::shell::plugins
