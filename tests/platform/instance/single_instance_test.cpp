/*
 * Tests the single-instance layer. It covers the frame codec that carries a later launch's working
 * folder and arguments, and the incremental FrameReader with its size cap. It covers
 * InstanceClaim's three roles, decided by a lock file and a listening socket in one folder, and
 * the private-folder checks that choose that folder. It also covers the credential check at
 * accept. Each test claims inside its own TempDir, so it starts with no socket and no lock. Roles
 * are read straight after claim. The cross-user test runs the separate peer program under setpriv
 * and compares the text it prints.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "harness/child_process.hpp"
#include "support/temp_dir.hpp"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using Role = InstanceClaim::Role;

// Every claim here uses this id, and the socket and lock file names checked below begin with it.
constexpr const char* kId = "ai.velmor.studio";

TEST(ForwardedLaunch, DecodesBothCodesKeepingEmptyFieldsAndReplacingBadBytes) {
  // want is nullopt when the frame must not decode at all.
  struct Case {
    const char* name;
    Frame frame;
    std::optional<ForwardedLaunch> want;
  };
  using namespace std::string_literals;
  // The s-suffixed literals keep their embedded NULs, which a plain char pointer would cut at the
  // first one. kForwardLaunch splits on NUL and keeps empty fields, so "\0\0x\0" gives cwd "" and
  // argv {"", "x", ""}. kForwardLaunchPiped splits on bars only up to the first NUL. "\xff" and
  // the lead byte "\xc3" before "(" each become one U+FFFD, and "(" stays. Any other code gives
  // nullopt.
  const Case cases[] = {
      {"NUL fields, a bar kept inside an argument", {kForwardLaunch, "/home\0/bin/velmor\0velmor://a|b"s},
       ForwardedLaunch{"/home", {"/bin/velmor", "velmor://a|b"}}},
      {"empty fields stay", {kForwardLaunch, "\0\0x\0"s}, ForwardedLaunch{"", {"", "x", ""}}},
      {"only the folder", {kForwardLaunch, "/w"s}, ForwardedLaunch{"/w", {}}},
      {"bar fields up to the first NUL", {kForwardLaunchPiped, "/w|prog|velmor://x\0ignored|more"s},
       ForwardedLaunch{"/w", {"prog", "velmor://x"}}},
      {"bar fields without a NUL", {kForwardLaunchPiped, "/w||a"s}, ForwardedLaunch{"/w", {"", "a"}}},
      {"invalid UTF-8 becomes U+FFFD", {kForwardLaunch, "/w\0a\xff\xc3("s},
       ForwardedLaunch{"/w", {"a\xEF\xBF\xBD\xEF\xBF\xBD("}}},
      {"another code", {1544, "/w\0a"s}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_launch(c.frame);
    // ASSERT returns from the whole test, so the fields are compared only when presence matches.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->cwd, c.want->cwd);
    EXPECT_EQ(got->argv, c.want->argv);
  }
  // The round trip carries an empty argument and a bar inside an argument, which a bar-split form
  // would cut apart.
  ForwardedLaunch round{"/w", {"p", "", "velmor://q|r"}};
  auto back = decode_launch({kForwardLaunch, encode_launch(round)});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->argv, round.argv);
}

TEST(FrameReader, AssemblesFramesFedInPiecesAndRefusesAnOversizedOneFromItsHeader) {
  const std::string stream = encode_frame(7, "abc") + encode_frame(kForwardLaunch, std::string(1000, 'x'));
  FrameReader r;
  std::vector<Frame> got;
  // Feeding one byte at a time makes every frame boundary fall mid-header or mid-body. next() is
  // drained after each feed, so frames are taken as soon as they complete.
  for (char ch : stream) {
    // feed returns false only on refusal, so no byte of these well-sized frames may be refused.
    ASSERT_TRUE(r.feed(std::string_view(&ch, 1)));
    while (auto f = r.next()) got.push_back(*f);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].code, 7u);
  EXPECT_EQ(got[0].bytes, "abc");
  EXPECT_EQ(got[1].bytes.size(), 1000u);

  // The header alone is enough to refuse: the body is never waited for.
  FrameReader big;
  // The encoded header's first four bytes are kept, and a raw 32-bit length of 2 MiB is appended
  // in the machine's byte order. That length is over the cap, while an exactly kMaxFrameBytes body
  // passes further down.
  std::string header = encode_frame(kForwardLaunch, "").substr(0, 4);
  std::uint32_t len = 2 * 1024 * 1024;
  header.append(reinterpret_cast<const char*>(&len), 4);
  // No body byte follows: the length alone causes the refusal, and afterwards refused() is set and
  // next() yields nothing.
  EXPECT_FALSE(big.feed(header));
  EXPECT_TRUE(big.refused());
  EXPECT_FALSE(big.next());

  // An oversized header behind frames already taken is still refused where it stands.
  std::string oversized = encode_frame(kForwardLaunch, "").substr(0, 4);
  oversized.append(reinterpret_cast<const char*>(&len), 4);
  FrameReader after;
  ASSERT_TRUE(after.feed(encode_frame(1, "a") + encode_frame(2, "bb")));
  ASSERT_EQ(after.next()->bytes, "a");
  // Leftover frames are kept across feeds and come out in order.
  ASSERT_TRUE(after.feed(encode_frame(3, "ccc")));
  EXPECT_EQ(after.next()->bytes, "bb");
  EXPECT_EQ(after.next()->bytes, "ccc");
  // With every earlier frame already taken, the oversized header makes this feed itself return
  // false.
  EXPECT_FALSE(after.feed(oversized));
  FrameReader behind;
  // Here feed still returns true because a good frame lies ahead. The refusal shows only when
  // next() reaches the oversized header.
  ASSERT_TRUE(behind.feed(encode_frame(1, "a") + oversized));
  EXPECT_EQ(behind.next()->bytes, "a");
  EXPECT_FALSE(behind.next());
  EXPECT_TRUE(behind.refused());

  FrameReader edge;
  // A body of exactly kMaxFrameBytes is accepted, so the cap is inclusive.
  EXPECT_TRUE(edge.feed(encode_frame(1, std::string(kMaxFrameBytes, 'y'))));
  auto f = edge.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->bytes.size(), kMaxFrameBytes);
}

TEST(InstanceClaim, FirstClaimListensLaterOnesConnectAndReleaseHandsOver) {
  TempDir dir;
  // The first claim in an empty folder becomes primary and creates the socket file.
  auto first = InstanceClaim::claim(dir.path(), kId);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->role(), Role::kPrimary);
  EXPECT_TRUE(fs::is_socket(dir / "ai.velmor.studio-sic.sock"));

  // A second claim in the same process connects to that socket as kLater.
  auto later = InstanceClaim::claim(dir.path(), kId);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->role(), Role::kLater);

  // release removes the socket file, and the next claim is primary again, so a released claim no
  // longer blocks others.
  first->release();
  EXPECT_FALSE(fs::exists(dir / "ai.velmor.studio-sic.sock"));
  auto next = InstanceClaim::claim(dir.path(), kId);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->role(), Role::kPrimary);
}

TEST(InstanceClaim, AStaleSocketIsReplacedAndAHeldLockWithoutOneRunsAlone) {
  TempDir dir;
  // A crashed instance: its socket file stays, its lock goes with the process.
  const pid_t crashed = ::fork();
  if (crashed == 0) {
    auto c = InstanceClaim::claim(dir.path(), kId);
    // std::_Exit runs no destructors, so the claim is never released and its socket file stays.
    // Its lock ends with the process.
    std::_Exit(c && c->role() == Role::kPrimary ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(crashed, &status, 0), crashed);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(fs::is_socket(dir / "ai.velmor.studio-sic.sock"));

  {
    // The stale socket is replaced. The following kLater claim shows the new socket really
    // listens.
    auto fresh = InstanceClaim::claim(dir.path(), kId);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->role(), Role::kPrimary);
    auto later = InstanceClaim::claim(dir.path(), kId);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->role(), Role::kLater);
  }

  // The lock held by someone who never listens.
  int held = ::open((dir / "ai.velmor.studio-sim.lock").c_str(), O_RDWR);
  // LOCK_NB fails rather than waits, so success shows the scoped claims above gave up the lock.
  // Holding it with no listener makes the next claim kAlone.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto alone = InstanceClaim::claim(dir.path(), kId);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->role(), Role::kAlone);
  ::close(held);
}

// A running instance whose loop takes no connection (hung, or busy for long): a later
// launch waits in the full listen backlog for its bound only, then ends as one whose
// command line was not taken.
TEST(InstanceClaim, ALaterLaunchThatTheRunningInstanceNeverTakesGivesUpAfterItsBound) {
  TempDir dir;
  auto first = InstanceClaim::claim(dir.path(), kId);
  ASSERT_TRUE(first) << first.error();
  const fs::path socket = dir / "ai.velmor.studio-sic.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  std::vector<int> queued;
  // Non-blocking connects fill the listen backlog until one fails with EAGAIN. 4096 caps the loop.
  for (bool room = true; room && queued.size() < 4096;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    room = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (room) {
      queued.push_back(fd);
    } else {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      ::close(fd);
    }
  }

  const auto start = std::chrono::steady_clock::now();
  // The 300 ms bound limits how long the claim waits to connect. It runs on another thread so the
  // test can time it out.
  auto later = std::async(std::launch::async, [&] { return InstanceClaim::claim(dir.path(), kId, 300ms); });
  const bool ended = later.wait_for(30s) == std::future_status::ready;
  // Closing the socket ends a connect still waiting, so the launch's thread can be joined.
  if (!ended) first->release();
  auto got = later.get();
  for (int fd : queued) ::close(fd);
  ASSERT_TRUE(ended) << "the later launch was still waiting to connect after 30 s";
  // At least 300 ms passed, so the claim waited out its full bound.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->role(), Role::kLater);
  // The claim still succeeds as kLater, but with no connection fd, because its connect never
  // finished.
  EXPECT_LT(got->connection_fd(), 0);
}

TEST(InstanceFolder, OnlyAFolderOfOursClosedToOthersIsUsed) {
  TempDir dir;
  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  fs::create_directory(dir / "private");
  ::chmod((dir / "private").c_str(), 0700);
  fs::create_directory_symlink(dir / "private", dir / "link");
  // Only the 0700 folder passes. A 0755 folder, a symlink to the private folder and a missing path
  // are all refused.
  EXPECT_TRUE(check_private_folder(dir / "private"));
  EXPECT_FALSE(check_private_folder(dir / "open"));
  EXPECT_FALSE(check_private_folder(dir / "link"));
  EXPECT_FALSE(check_private_folder(dir / "missing"));

  {
    testing::ScopedEnv run("XDG_RUNTIME_DIR", (dir / "open").c_str());
    // A runtime folder open to others makes instance_folder fail instead of falling back to the
    // cache folder.
    EXPECT_FALSE(instance_folder(kId));
  }
  testing::ScopedEnv run("XDG_RUNTIME_DIR", nullptr);
  testing::ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
  // With XDG_RUNTIME_DIR unset, the folder is created under XDG_CACHE_HOME as "<id>-instance",
  // along with the missing cache folder itself.
  auto made = instance_folder(kId);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, dir / "cache" / "ai.velmor.studio-instance");
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, dropping the file-type bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A peer running as another user: stopped by the folder, and where the folder lets it
// through, by its credentials at accept.
TEST(InstancePeer, AnotherUserIsStoppedByTheFolderAndThenByItsCredentials) {
  // setpriv needs root to switch to another uid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0711);
  fs::create_directory(dir / "private");
  ::chmod((dir / "private").c_str(), 0700);
  fs::create_directory(dir / "reachable");
  ::chmod((dir / "reachable").c_str(), 0777);

  // Runs the peer as uid and gid 65534 with no supplementary groups, and returns what it printed.
  // The peer exits 0 both when connect fails and when it gets answers.
  auto as_nobody = [](const fs::path& socket) {
    testing::ChildProcess peer("/usr/bin/setpriv",
                               {"--reuid=65534", "--regid=65534", "--clear-groups", VELMOR_INSTANCE_PEER,
                                socket.string(), std::to_string(kForwardLaunch), "/w"},
                               {{"PATH", "/usr/bin:/bin"}});
    peer.close_stdin();
    EXPECT_EQ(peer.wait(20s), 0) << peer.all_stderr();
    return peer.all_stdout();
  };

  auto closed = InstanceClaim::claim(dir / "private", kId);
  ASSERT_TRUE(closed);
  // The 0700 folder stops the connect itself, with EACCES.
  EXPECT_EQ(as_nobody(dir / "private" / "ai.velmor.studio-sic.sock"), "connect failed: Permission denied\n");

  auto open = InstanceClaim::claim(dir / "reachable", kId);
  ASSERT_TRUE(open);
  const fs::path socket = dir / "reachable" / "ai.velmor.studio-sic.sock";
  ::chmod(socket.c_str(), 0777);
  std::string refused;
  std::thread server([&] {
    // Up to 200 rounds of 100 ms polls. accept_peer failing with errno EACCES is the credential
    // refusal, and any other failure means no peer has arrived yet.
    for (int tries = 0; tries < 200 && refused.empty(); ++tries) {
      auto peer = accept_peer(open->listen_fd());
      if (peer) {
        ::close(*peer);
        refused = "accepted";
      } else if (errno == EACCES) {
        refused = peer.error();
      } else {
        pollfd p{open->listen_fd(), POLLIN, 0};
        ::poll(&p, 1, 100);
      }
    }
  });
  const std::string out = as_nobody(socket);
  server.join();
  EXPECT_EQ(refused, "refused a peer of uid 65534");
  // The connect succeeded, but the refused connection was closed without any answer.
  EXPECT_EQ(out, "answers 0\n");
}

}  // namespace
}  // namespace velmor::platform
