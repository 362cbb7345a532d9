// The live session's three heavy paths, each beside a baseline:
//   - a snapshot of 10,000 entries through dispatch_server_message (on-disk store, an
//     event sink that keeps what it is given), beside parsing the same frames alone;
//   - one "put_file" of 1, 8 (the largest inline message) and 32 MiB, base64, on a live
//     connection with the state database on disk: until send_or_enqueue answers and until
//     the fake service's last byte, beside a raw insert commit of the content and a raw
//     WebSocket write of the same frame on a connection of its own;
//   - the replay of 256 outbox rows of 8 MiB each on a new connection until the outbox is
//     empty, beside reading the rows back from the store plus raw writes of as many
//     frames of the same size (target: within 2x), and beside SQLite's own deletes of the
//     same rows on a copy of the file (what the wiping of their pages costs); and the
//     peak RSS of the replaying process beside that of the same replay of 256 rows of
//     4 KiB (target: within 64 MiB). Each replay runs in a child process of its own, which reads its own
//     VmHWM at the end; the fake service stays in the bench's process, so none of its
//     buffers are counted.
//
//   session_bench [work-folder]                 its sub-folders are removed at the end
//   VELMOR_BENCH_SESSION=snapshot,put,replay    the cases to run (default all)
//   VELMOR_BENCH_SESSION_ROWS=32 VELMOR_BENCH_SESSION_ROW_MIB=8 session_bench
//   VELMOR_BENCH_SESSION_PUT_MIB=8 session_bench   one put size only
// Only text frames count as the client's messages: keep-alive Pings go beside them.
// Exits 1 when a transfer does not arrive whole or a figure misses its target.
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "bench/bench_util.hpp"
#include "bench/session/frames.hpp"
#include "bench/session/raw_outbox.hpp"
#include "fake_sync_service/fake_sync_service.hpp"
#include "mirror/base64.hpp"
#include "net/ws_client.hpp"
#include "runtime/runtime.hpp"
#include "store/state_store.hpp"
#include "sync/dispatch.hpp"
#include "sync/protocol.hpp"
#include "sync/session_loop.hpp"
#include "sync/sync_manager.hpp"

namespace fs = std::filesystem;
namespace fake = velmor::testing::fake;
namespace vs = velmor::sync;
namespace rt = velmor::rt;
using Clock = std::chrono::steady_clock;
using velmor::bench::last_text;
using velmor::bench::seconds_since;
using velmor::bench::wait_texts;

namespace {

constexpr int kEntries = 10000;
constexpr int kPutRounds = 5;

// Keeps every payload, as a webview would take them over.
class KeepingSink final : public velmor::EventSink {
 public:
  void emit_all(std::string_view event, std::string payload) override {
    ++count;
    bytes += event.size() + payload.size();
    last = std::move(payload);
  }
  void emit_to(std::string_view, std::string_view, std::string) override {}
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::string last;
};

bool wanted(const char* name) { return velmor::bench::env_lists("VELMOR_BENCH_SESSION", name); }

std::string pattern_file(std::size_t n) { return fake::pattern_bytes(0, n); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

fs::path state_db(const fs::path& home) { return home / "Velmor" / "sync" / "state.db"; }

std::shared_ptr<velmor::store::StateStore> open_store(const fs::path& home) {
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  auto store = velmor::store::open_state_store();
  if (!store) {
    std::fprintf(stderr, "session_bench: store: %s\n", store.error().c_str());
    std::exit(1);
  }
  return *store;
}

// ---- snapshot dispatch ----------------------------------------------------------------

std::vector<std::string> snapshot_frames() {
  std::vector<std::string> frames;
  frames.push_back(R"({"type":"snapshot_start","game_name":"Bench","protocol_version":1,"total_entries":10000})");
  for (int i = 0; i < kEntries; ++i) {
    frames.push_back(R"({"type":"snapshot_entry","path":"scenes/levels/level_)" + std::to_string(i) +
                     R"(.tscn","size":48213,"mtime":1700000000.125,)"
                     R"("content_hash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","is_binary":false})");
  }
  frames.push_back(R"({"type":"snapshot_complete"})");
  return frames;
}

void bench_snapshot(const fs::path& work) {
  auto store = open_store(work / "snapshot");
  if (!store->upsert_link("1", "Bench", (work / "mirror").string()).ok()) std::exit(1);
  auto shared = std::make_shared<vs::SessionShared>("1", "Bench", work / "mirror",
                                                    std::make_shared<velmor::watcher::KnownHashes>(), "ws://x/sync/1?token=t",
                                                    velmor::mirror::EngineKind::Godot);
  const std::vector<std::string> frames = snapshot_frames();

  double parse_best = 1e9, dispatch_best = 1e9, both_best = 1e9;
  for (int round = 0; round < 3; ++round) {
    std::vector<vs::ServerMessage> messages;
    messages.reserve(frames.size());
    auto t0 = Clock::now();
    for (const auto& f : frames) messages.push_back(std::move(vs::parse_server_message(f)).value());
    parse_best = std::min(parse_best, seconds_since(t0));

    KeepingSink sink;
    t0 = Clock::now();
    for (auto& m : messages) vs::dispatch_server_message(sink, shared, std::move(m), store);
    dispatch_best = std::min(dispatch_best, seconds_since(t0));
    if (sink.count != frames.size() || sink.last != R"({"game_id":"1","payload":{}})") {
      std::fprintf(stderr, "session_bench: snapshot gave %zu events\n", sink.count);
      std::exit(1);
    }

    KeepingSink sink2;
    t0 = Clock::now();
    for (const auto& f : frames) vs::dispatch_server_message(sink2, shared, std::move(vs::parse_server_message(f)).value(), store);
    both_best = std::min(both_best, seconds_since(t0));
  }
  const double n = kEntries;
  std::printf("snapshot of %d entries (%zu events, best of 3)\n", kEntries, frames.size());
  std::printf("  dispatch_server_message      %10.0f entries/s  (%.1f ms)\n", n / dispatch_best, dispatch_best * 1e3);
  std::printf("  baseline: parse alone        %10.0f entries/s  (%.1f ms)\n", n / parse_best, parse_best * 1e3);
  std::printf("  parse + dispatch (per frame) %10.0f entries/s  (%.1f ms)\n", n / both_best, both_best * 1e3);
}

// ---- one put of each size --------------------------------------------------------------

// The fake's index of the connection a client just made, once the fake has counted it:
// its count may move only after the client's connect has returned.
std::optional<std::size_t> new_connection_index(const fake::FakeSyncService& svc, std::size_t before) {
  if (!svc.wait_until([&] { return svc.connections() > before; }, std::chrono::seconds(10))) return std::nullopt;
  return before;
}

bool bench_put(rt::Runtime& runtime, const fs::path& work, std::size_t mib) {
  fake::FakeSyncService svc;
  svc.keep_payload_bytes(256);
  const fs::path home = work / "put";
  auto store = open_store(home);
  auto mgr = vs::new_sync_manager(store);
  KeepingSink sink;
  const std::string bytes = pattern_file(mib << 20);
  const std::string content = velmor::mirror::base64_encode(bytes);
  (void)runtime.block_on(vs::start_session(*mgr, sink, "1", "Bench", work / "mirror", std::make_shared<velmor::watcher::KnownHashes>(),
                                     svc.ws_url("/sync/1?token=t"), velmor::mirror::EngineKind::Godot));
  if (!wait_texts(svc, 0, 1, std::chrono::seconds(10))) return false;

  std::vector<double> answered, ours, raw, insert;
  for (int i = 0; i < kPutRounds; ++i) {
    const std::size_t before = svc.text_count(0);
    vs::PutFile put{"put-" + std::to_string(i), "assets/big.pck", content, vs::Encoding::Base64, std::nullopt};
    auto t0 = Clock::now();
    if (!runtime.block_on(mgr->send_or_enqueue("1", std::move(put))).ok()) return false;
    answered.push_back(seconds_since(t0));
    if (!wait_texts(svc, 0, before + 1, std::chrono::seconds(30))) return false;
    ours.push_back(seconds_since(t0));
  }
  const std::optional<fake::WsFrame> last = last_text(svc, 0);
  if (!last) return false;
  const std::uint64_t frame_bytes = last->length;
  (void)runtime.block_on(mgr->stop_session("1"));

  for (int i = 0; i < kPutRounds; ++i) {
    // What a row of the put costs the database alone.
    const double secs = velmor::bench::raw_outbox_inserts(state_db(home), 1, 1, [&](int) {
      return std::pair{std::string("assets/big.pck"), bytes};
    });
    if (secs < 0) return false;
    insert.push_back(secs);
  }

  // The same frame written by the client alone.
  vs::ClientMessage same = vs::PutFile{"put-raw", "assets/big.pck", content, vs::Encoding::Base64, std::nullopt};
  const std::string text = vs::serialize_client_message(same).value();
  auto conn_job = [&]() -> rt::Task<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    const std::size_t conns = svc.connections();
    auto c = co_await velmor::net::ws_connect(ex, svc.ws_url("/sync/1?token=t"));
    if (!c) co_return false;
    const std::optional<std::size_t> idx = new_connection_index(svc, conns);
    if (!idx) co_return false;
    for (int i = 0; i < kPutRounds; ++i) {
      const std::size_t before = svc.text_count(*idx);
      auto t0 = Clock::now();
      std::string copy = text;
      velmor::Status s = co_await c.connection()->send_text(std::move(copy));
      if (!s) co_return false;
      if (!wait_texts(svc, *idx, before + 1, std::chrono::seconds(30))) co_return false;
      raw.push_back(seconds_since(t0));
    }
    co_return true;
  };
  if (!runtime.block_on(conn_job())) return false;
  std::printf("one put_file of %zu MiB (base64, %.1f MiB frame) to the fake over loopback, state database on disk, median of %d\n",
              mib, static_cast<double>(frame_bytes) / (1 << 20), kPutRounds);
  std::printf("  send_or_enqueue answered     %8.1f ms\n", median(answered) * 1e3);
  std::printf("  send_or_enqueue to last byte %8.1f ms\n", median(ours) * 1e3);
  std::printf("  baseline: raw insert commit  %8.1f ms   answer %.2fx\n", median(insert) * 1e3,
              median(answered) / median(insert));
  std::printf("  baseline: raw ws write       %8.1f ms   last byte %.2fx (target <= 2x)\n", median(raw) * 1e3,
              median(ours) / median(raw));
  return true;
}

// ---- outbox replay --------------------------------------------------------------------

// Rows of `row_bytes` each for game "1" in the store under `home`.
bool seed_rows(const fs::path& home, int rows, std::size_t row_bytes) {
  fs::remove_all(home);
  auto store = open_store(home);
  const std::string bytes = pattern_file(row_bytes);
  std::optional<velmor::store::Bytes> blob{velmor::store::Bytes(bytes.begin(), bytes.end())};
  std::optional<std::string> encoding{"base64"};
  for (int i = 0; i < rows; ++i) {
    auto r = store->enqueue_outbox("1", velmor::store::kOutboxPut, "assets/f" + std::to_string(i) + ".pck", encoding,
                                   blob, std::nullopt);
    if (!r) return false;
  }
  return true;
}

// This process's peak resident memory in MiB (VmHWM). Read by the child itself: the
// kernel's count at a child's end (wait4) also takes in the memory of the parent it was
// spawned from, before its exec.
double peak_mib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  double kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtod(line + 6, nullptr);
  std::fclose(f);
  return kib / 1024.0;
}

// The child's part: a start on the store under work/sub until its outbox is empty.
// Prints the start's steady-clock time (ns; the clock is the machine's, shared with the
// parent), the seconds to the outbox empty and its peak RSS.
int replay_child(const fs::path& work, const std::string& sub, const std::string& url) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the bench, whatever happens to it
  auto store = open_store(work / sub);
  // Asked on a connection of its own that reads no row's content, so that the question
  // adds nothing to the peak.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(state_db(work / sub).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* any = nullptr;
  sqlite3_prepare_v2(db, "SELECT EXISTS (SELECT 1 FROM outbox WHERE game_id = '1')", -1, &any, nullptr);
  auto rows_left = [&] {
    const int rc = sqlite3_step(any);
    const int left = rc == SQLITE_ROW ? sqlite3_column_int(any, 0) : -1;
    sqlite3_reset(any);
    return left;
  };
  int status = 0;
  {
    rt::Runtime runtime{rt::Runtime::Options{.workers = 4, .blocking_threads = 2}};
    auto mgr = vs::new_sync_manager(store);
    KeepingSink sink;
    const auto t0 = Clock::now();
    (void)runtime.block_on(vs::start_session(*mgr, sink, "1", "Bench", work / "mirror",
                                             std::make_shared<velmor::watcher::KnownHashes>(), url,
                                             velmor::mirror::EngineKind::Godot));
    const auto end = t0 + std::chrono::seconds(900);
    while (rows_left() != 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double emptied = seconds_since(t0);
    if (rows_left() != 0) status = 1;
    (void)runtime.block_on(mgr->stop_session("1"));
    std::printf("%lld %.6f %.3f\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count()),
                emptied, peak_mib());
  }
  sqlite3_finalize(any);
  sqlite3_close(db);
  return status;
}

struct ReplayRun {
  bool ok = false;
  double sent = 0, emptied = 0, peak_mib = 0;
  std::uint64_t frame_bytes = 0;
};

// Replays the rows under work/sub in a child process of this program, against `svc`.
ReplayRun replay_in_child(const fake::FakeSyncService& svc, const fs::path& work, const std::string& sub, int rows) {
  ReplayRun run;
  int out[2];
  if (pipe(out) != 0) return run;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args{self, "--replay-child", work.string(), sub, svc.ws_url("/sync/1?token=t")};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, out[1]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string said;
  if (rc == 0) {
    char buf[256];
    for (ssize_t got; (got = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(got));
  }
  close(out[0]);
  if (rc != 0) return run;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return run;
  long long t0_ns = 0;
  if (std::sscanf(said.c_str(), "%lld %lf %lf", &t0_ns, &run.emptied, &run.peak_mib) != 3) return run;
  if (svc.text_count(0) < static_cast<std::size_t>(rows) + 1) return run;  // the subscribe first
  const std::optional<fake::WsFrame> last = last_text(svc, 0);
  if (!last) return run;
  run.sent = std::chrono::duration<double>(last->at.time_since_epoch() - std::chrono::nanoseconds(t0_ns)).count();
  run.frame_bytes = last->length;
  run.ok = true;
  return run;
}

bool bench_replay(rt::Runtime& runtime, const fs::path& work, int rows, std::size_t row_mib) {
  constexpr std::size_t kSmallRow = 4096;
  ReplayRun small;
  {
    fake::FakeSyncService svc;
    svc.keep_payload_bytes(256);
    if (!seed_rows(work / "replay-small", rows, kSmallRow)) return false;
    small = replay_in_child(svc, work, "replay-small", rows);
    if (!small.ok) return false;
  }
  fake::FakeSyncService svc;
  svc.keep_payload_bytes(256);
  if (!seed_rows(work / "replay", rows, row_mib << 20)) return false;
  // The store's part: reading the rows back, a few at a time.
  double read = 0;
  {
    auto store = open_store(work / "replay");
    auto r0 = Clock::now();
    for (std::int64_t after = 0;;) {
      auto batch = store->read_outbox_after("1", after, 8);
      if (!batch) return false;
      if (batch->empty()) break;
      after = batch->back().id;
    }
    read = seconds_since(r0);
  }
  // SQLite's part of emptying the outbox: the same rows deleted one a commit, on a copy.
  double deletes = 0;
  {
    const fs::path copy = work / "replay-deletes";
    fs::remove_all(copy);
    fs::create_directories(copy);
    fs::copy_file(state_db(work / "replay"), copy / "state.db");
    deletes = velmor::bench::raw_outbox_deletes(copy / "state.db", 1);
    fs::remove_all(copy);
    if (deletes < 0) return false;
  }
  const ReplayRun large = replay_in_child(svc, work, "replay", rows);
  if (!large.ok) return false;

  // As many frames of the same size, written by the client alone.
  const std::string head = R"({"type":"put_file","request_id":"outbox-1","path":"assets/f.pck","content":")";
  const std::string tail = R"(","encoding":"base64"})";
  const std::string frame = head + std::string(large.frame_bytes - head.size() - tail.size(), 'A') + tail;
  double raw = 0;
  auto conn_job = [&]() -> rt::Task<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    const std::size_t conns = svc.connections();
    auto c = co_await velmor::net::ws_connect(ex, svc.ws_url("/sync/1?token=t"));
    if (!c) co_return false;
    const std::optional<std::size_t> idx = new_connection_index(svc, conns);
    if (!idx) co_return false;
    auto r0 = Clock::now();
    for (int i = 0; i < rows; ++i) {
      std::string copy = frame;
      velmor::Status s = co_await c.connection()->send_text(std::move(copy));
      if (!s) co_return false;
    }
    if (!wait_texts(svc, *idx, static_cast<std::size_t>(rows), std::chrono::seconds(600))) co_return false;
    raw = seconds_since(r0);
    co_return true;
  };
  if (!runtime.block_on(conn_job())) return false;

  const double mib = static_cast<double>(rows) * static_cast<double>(row_mib);
  const double ratio = large.emptied / (read + raw);
  const double growth = large.peak_mib - small.peak_mib;
  std::printf("outbox replay of %d rows of %zu MiB (base64 frames of %.1f MiB) on a new connection, in a process of its own\n",
              rows, row_mib, static_cast<double>(large.frame_bytes) / (1 << 20));
  std::printf("  connect to the last row sent     %7.2f s\n", large.sent);
  std::printf("  connect to the outbox empty      %7.2f s  (%.0f MiB/s of file bytes)\n", large.emptied,
              mib / large.emptied);
  std::printf("  baseline: the rows read back     %7.2f s\n", read);
  std::printf("  baseline: raw ws writes          %7.2f s   ratio %.2fx (target <= 2x)\n", raw, ratio);
  std::printf("  beside: raw deletes, a row a commit %5.2f s   replay / (read back + raw writes, or these if longer) %.2fx\n",
              deletes, large.emptied / std::max(read + raw, deletes));
  std::printf("  the same replay of %d rows of %zu KiB: to the outbox empty %.3f s\n", rows, kSmallRow >> 10,
              small.emptied);
  std::printf("  peak RSS of the replaying process: %.1f MiB, of %zu KiB rows %.1f MiB\n", large.peak_mib,
              kSmallRow >> 10, small.peak_mib);
  std::printf("  peak RSS beyond the small rows'  %7.1f MiB  (target <= 64 MiB; the fake's buffers are not in it)\n",
              growth);
  return ratio <= 2 && growth <= 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--replay-child") return replay_child(argv[2], argv[3], argv[4]);
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("velmor-session-bench-" + std::to_string(getpid()));
  fs::create_directories(work / "mirror");
  const char* rows_env = std::getenv("VELMOR_BENCH_SESSION_ROWS");
  const char* mib_env = std::getenv("VELMOR_BENCH_SESSION_ROW_MIB");
  const int rows = rows_env ? std::atoi(rows_env) : 256;
  const std::size_t row_mib = mib_env ? static_cast<std::size_t>(std::atoi(mib_env)) : 8;

  int status = 0;
  if (wanted("snapshot")) bench_snapshot(work);
  {
    rt::Runtime runtime{rt::Runtime::Options{.workers = 4, .blocking_threads = 2}};
    std::vector<std::size_t> sizes{1, 8, 32};
    if (const char* only = std::getenv("VELMOR_BENCH_SESSION_PUT_MIB")) sizes = {std::strtoul(only, nullptr, 10)};
    for (std::size_t mib : wanted("put") ? sizes : std::vector<std::size_t>{}) {
      if (!bench_put(runtime, work, mib)) {
        std::fprintf(stderr, "session_bench: the %zu MiB put did not arrive\n", mib);
        status = 1;
      }
    }
    if (wanted("replay") && !bench_replay(runtime, work, rows, row_mib)) {
      std::fprintf(stderr, "session_bench: the replay did not arrive whole, or missed its target\n");
      status = 1;
    }
  }
  // The replay's database holds rows x MiB.
  if (argc <= 1) {
    fs::remove_all(work);
  } else {
    for (const char* sub : {"snapshot", "put", "replay", "replay-small", "replay-deletes", "mirror"}) fs::remove_all(work / sub);
  }
  return status;
}
