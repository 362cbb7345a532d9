// What a game's edits cost on their way to the service, each beside a baseline:
//   - replay: 3,000 rows of 4 KiB made while the game had no session, then a start: until
//     the last reached the service and until the outbox is empty (state database on the
//     disk), beside as many raw WebSocket frames of the same size plus one commit that
//     deletes as many rows;
//   - backoff: 3,000 edits of 4 KiB made while the session is started but refused, so
//     that it waits out its back-off, then the connection: from the connection until the
//     outbox is empty, beside the replay's baseline (target: within 10x);
//   - offline: N edits made with no session, then a start until every one is answered and
//     its row is gone, beside N raw inserts and N rows read and deleted;
//   - live: N edits on a live connection, made at once and one after the other, until
//     every one is answered: wall and CPU time, and how many were given outbox rows;
//   - disk: the live edits with the state database on disk, one after another beside N
//     single-row insert commits and made at once beside N inserts 256 to a commit, raw
//     on a connection of their own to a database on the same disk (target: within 2x).
// Offline and live run on an in-memory store, so that no commit hides what the sequence
// itself costs (VELMOR_BENCH_EDITS_DISK=1 runs them on the disk as well); at 4x the edits
// each may take at most 4.5x the time, and edits made at once at most 1.5x the time and
// CPU of the same edits made one after the other.
//
//   edits_bench [work-folder]                 its sub-folders are removed at the end
//   VELMOR_BENCH_EDITS=replay,backoff,offline,live,disk   the cases to run (default all)
//   VELMOR_BENCH_EDITS_N=4000,16000           edit counts of offline and live
//   VELMOR_BENCH_EDITS_ROWS=3000 VELMOR_BENCH_EDITS_ROW_KIB=4   replay and backoff
// Exits 1 when an edit does not arrive or a figure misses its target.
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.hpp"
#include "bench/session/frames.hpp"
#include "bench/session/raw_outbox.hpp"
#include "fake_sync_service/fake_sync_service.hpp"
#include "mirror/base64.hpp"
#include "net/ws_client.hpp"
#include "runtime/runtime.hpp"
#include "store/state_store.hpp"
#include "sync/protocol.hpp"
#include "sync/session_loop.hpp"
#include "sync/sync_manager.hpp"

namespace fs = std::filesystem;
namespace fake = velmor::testing::fake;
namespace vs = velmor::sync;
namespace rt = velmor::rt;
namespace st = velmor::store;
using Clock = std::chrono::steady_clock;
using velmor::err;
using velmor::Result;
using velmor::bench::last_text;
using velmor::bench::seconds_since;

namespace {

constexpr auto kArrivalLimit = std::chrono::seconds(900);
// Rows read to a batch, as a replay reads them.
constexpr std::int64_t kReplayBatch = 256;

// Counts the answers the web client is told of.
class AnswerSink final : public velmor::EventSink {
 public:
  void emit_all(std::string_view event, std::string) override {
    if (event == "sync://ack") acks.fetch_add(1);
    if (event == "sync://conflict" || event == "sync://error") refusals.fetch_add(1);
  }
  void emit_to(std::string_view, std::string_view, std::string) override {}
  std::atomic<std::size_t> acks{0};
  std::atomic<std::size_t> refusals{0};
};

double cpu_seconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds limit = kArrivalLimit) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

std::shared_ptr<st::StateStore> open_store(const fs::path& home, bool disk) {
  Result<std::shared_ptr<st::StateStore>> store = err("none");
  if (disk) {
    fs::remove_all(home);
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    store = st::open_state_store();
  } else {
    store = st::open_memory_store();
  }
  if (!store) {
    std::fprintf(stderr, "edits_bench: store: %s\n", store.error().c_str());
    std::exit(1);
  }
  return *store;
}

bool outbox_empty(st::StateStore& store) {
  auto rows = store.read_outbox_after("1", 0, 1);
  return rows && rows->empty();
}

// The outbox ids taken since `before` (ids are never given twice): a row written for the
// probe itself is not counted.
std::int64_t next_outbox_id(st::StateStore& store) {
  auto id = store.enqueue_outbox("probe", st::kOutboxDelete, "probe", std::nullopt, std::nullopt, std::nullopt);
  if (!id) {
    std::fprintf(stderr, "edits_bench: store: %s\n", id.error().c_str());
    std::exit(1);
  }
  (void)store.delete_outbox_row(*id);
  return *id;
}

vs::ClientMessage small_put(const std::string& request_id, int i) {
  return vs::PutFile{request_id, "scripts/f" + std::to_string(i) + ".gd", "var x = " + std::to_string(i) + "\n",
                     vs::Encoding::Utf8, std::nullopt};
}

rt::Task<velmor::Status> start(vs::SyncManager& mgr, AnswerSink& sink, const fake::FakeSyncService& svc,
                               const fs::path& work) {
  co_return co_await vs::start_session(mgr, sink, "1", "Bench", work / "mirror",
                                       std::make_shared<velmor::watcher::KnownHashes>(), svc.ws_url("/sync/1?token=t"),
                                       velmor::mirror::EngineKind::Godot);
}

// Raw frames of `frame_bytes` each on a connection of the client's own, until the service
// read the last.
double raw_frames(rt::Runtime& runtime, fake::FakeSyncService& svc, std::size_t count, std::size_t frame_bytes) {
  const std::string head = R"({"type":"put_file","request_id":"outbox-1","path":"assets/f.pck","content":")";
  const std::string tail = R"(","encoding":"base64"})";
  const std::string frame =
      head + std::string(frame_bytes - std::min(frame_bytes, head.size() + tail.size()), 'A') + tail;
  double secs = -1;
  svc.answer(fake::WsAnswers{});
  auto job = [&]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    const std::size_t conns = svc.connections();
    auto c = co_await velmor::net::ws_connect(ex, svc.ws_url("/sync/1?token=t"));
    if (!c) co_return;
    if (!svc.wait_until([&] { return svc.connections() > conns; })) co_return;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      std::string copy = frame;
      if (!co_await c.connection()->send_text(std::move(copy))) co_return;
    }
    if (!wait_for([&] { return svc.text_count(conns) >= count; })) co_return;
    secs = seconds_since(t0);
  };
  runtime.block_on(job());
  return secs;
}

fs::path state_db(const fs::path& home) { return home / "Velmor" / "sync" / "state.db"; }

// `rows` outbox rows of `content` for game "1", 256 to a commit (the cases' set-up, not
// measured).
bool insert_rows(const fs::path& home, int rows, const std::string& content) {
  return velmor::bench::raw_outbox_inserts(state_db(home), rows, 256, [&](int i) {
           return std::pair{"assets/f" + std::to_string(i) + ".bin", content};
         }) >= 0;
}

// The baseline of edits sent on a connection: as many raw frames of the same size, plus
// one commit that deletes as many rows of the same content.
struct RawBaseline {
  double frames = -1, commit = -1;
  bool ok() const { return frames >= 0 && commit >= 0; }
  bool print(double emptied) const {
    const double ratio = emptied / (frames + commit);
    std::printf("  baseline: raw ws frames          %8.3f s\n", frames);
    std::printf("  baseline: one commit of deletes  %8.3f s   ratio %.1fx (target <= 10x)%s\n", commit, ratio,
                ratio <= 10 ? "" : "  MISSED");
    return ratio <= 10;
  }
};

// `home` holds the state database, its outbox empty.
RawBaseline raw_frames_and_commit(rt::Runtime& runtime, fake::FakeSyncService& svc, const fs::path& home, int rows,
                                  std::uint64_t frame_bytes, const std::string& content) {
  RawBaseline out;
  out.frames = raw_frames(runtime, svc, static_cast<std::size_t>(rows), frame_bytes);
  // One commit that deletes every row.
  if (insert_rows(home, rows, content))
    out.commit = velmor::bench::raw_outbox_deletes(state_db(home), std::numeric_limits<int>::max());
  return out;
}

// Until the last of `rows` edits reached the service and until the web client was told of
// `acks` answers and the outbox is empty, each from `t0`; then the session stops.
struct Arrival {
  double sent = -1, emptied = -1;
  std::uint64_t frame_bytes = 0;  // the last edit's frame
};

bool arrive(rt::Runtime& runtime, vs::SyncManager& mgr, const fake::FakeSyncService& svc, const AnswerSink& sink,
            st::StateStore& store, int rows, std::size_t acks, Clock::time_point t0, Arrival& out) {
  const auto n = static_cast<std::size_t>(rows);
  if (!wait_for([&] { return svc.text_count(0) >= n + 1; })) return false;  // the subscribe first
  out.sent = seconds_since(t0);
  if (!wait_for([&] { return sink.acks.load() >= acks && outbox_empty(store); })) return false;
  out.emptied = seconds_since(t0);
  const std::optional<fake::WsFrame> last = last_text(svc, 0);
  if (!last) return false;
  out.frame_bytes = last->length;
  (void)runtime.block_on(mgr.stop_session("1"));
  return true;
}

// ---- replay of earlier rows -----------------------------------------------------------

bool bench_replay(rt::Runtime& runtime, const fs::path& work, int rows, std::size_t row_kib) {
  fake::FakeSyncService svc;
  svc.keep_payload_bytes(128);
  const fs::path home = work / "replay";
  auto store = open_store(home, true);
  const std::string bytes = fake::pattern_bytes(0, row_kib << 10);
  if (!insert_rows(home, rows, bytes)) return false;
  Arrival a;
  {
    auto mgr = vs::new_sync_manager(store);
    AnswerSink sink;
    const auto t0 = Clock::now();
    if (!runtime.block_on(start(*mgr, sink, svc, work))) return false;
    if (!arrive(runtime, *mgr, svc, sink, *store, rows, 0, t0, a)) return false;
  }
  const RawBaseline base = raw_frames_and_commit(runtime, svc, home, rows, a.frame_bytes, bytes);
  if (!base.ok()) return false;
  std::printf(
      "replay of %d outbox rows of %zu KiB (frames of %.1f KiB) on a "
      "new connection, state database on disk\n",
      rows, row_kib, static_cast<double>(a.frame_bytes) / 1024);
  std::printf("  connect to the last row sent     %8.3f s\n", a.sent);
  std::printf("  connect to the outbox empty      %8.3f s\n", a.emptied);
  return base.print(a.emptied);
}

// ---- edits made while the session waits out its back-off ------------------------------

// Connection attempts refused until the edits are made (those left then are dropped):
// after the fifth the session waits a minute, which bounds a slow making.
constexpr int kRefusals = 5;

bool bench_backoff(rt::Runtime& runtime, const fs::path& work, int rows, std::size_t row_kib) {
  fake::FakeSyncService svc;
  svc.keep_payload_bytes(128);
  for (int i = 0; i < kRefusals; ++i) svc.refuse_next(503);
  const fs::path home = work / "backoff";
  auto store = open_store(home, true);
  const std::string bytes = fake::pattern_bytes(0, row_kib << 10);
  const std::string content = velmor::mirror::base64_encode(bytes);
  double made = -1;
  Arrival a;
  {
    auto mgr = vs::new_sync_manager(store);
    AnswerSink sink;
    if (!runtime.block_on(start(*mgr, sink, svc, work))) return false;
    if (!wait_for([&] { return !svc.upgrades().empty(); }, std::chrono::seconds(30))) return false;
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    auto one = [&](int i) -> rt::Task<void> {
      vs::ClientMessage m = vs::PutFile{"e" + std::to_string(i), "assets/f" + std::to_string(i) + ".bin", content,
                                        vs::Encoding::Base64, std::nullopt};
      if (!co_await mgr->send_or_enqueue("1", std::move(m))) failed.fetch_add(1);
      done.fetch_add(1);
    };
    const auto t0 = Clock::now();
    for (int i = 0; i < rows; ++i) runtime.spawn(one(i));
    if (!wait_for([&] { return done.load() == rows; })) return false;
    made = seconds_since(t0);
    if (failed.load() != 0 || svc.connections() != 0) {
      std::fprintf(stderr, "edits_bench: the back-off's edits were not all made before the connection (%d failed)\n",
                   failed.load());
      return false;
    }
    svc.forget_script();  // the next attempt connects
    if (!wait_for([&] { return svc.connections() >= 1; }, std::chrono::seconds(60))) return false;
    const auto n = static_cast<std::size_t>(rows);
    if (!arrive(runtime, *mgr, svc, sink, *store, rows, n, svc.requested_at(0), a)) return false;
  }
  const RawBaseline base = raw_frames_and_commit(runtime, svc, home, rows, a.frame_bytes, bytes);
  if (!base.ok()) return false;
  std::printf(
      "%d edits of %zu KiB (frames of %.1f KiB) made while the session backed off (%.3f s), "
      "then the connection, state database on disk\n",
      rows, row_kib, static_cast<double>(a.frame_bytes) / 1024, made);
  std::printf("  connect to the last edit sent    %8.3f s\n", a.sent);
  std::printf("  connect to the outbox empty      %8.3f s\n", a.emptied);
  return base.print(a.emptied);
}

// ---- edits made with no session, then a start -----------------------------------------

struct OfflineFigures {
  double made = 0, answered = 0, raw_insert = 0, raw_drain = 0;
};

bool bench_offline(rt::Runtime& runtime, const fs::path& work, int n, bool disk, OfflineFigures& out) {
  fake::FakeSyncService svc;
  auto store = open_store(work / "offline", disk);
  auto mgr = vs::new_sync_manager(store);
  AnswerSink sink;
  std::size_t failed = 0;
  auto make = [&]() -> rt::Task<void> {
    for (int i = 0; i < n; ++i) {
      vs::ClientMessage m = small_put("e" + std::to_string(i), i);
      if (!co_await mgr->send_or_enqueue("1", std::move(m))) ++failed;
    }
  };
  auto t0 = Clock::now();
  runtime.block_on(make());
  out.made = seconds_since(t0);
  if (failed != 0) return false;
  t0 = Clock::now();
  if (!runtime.block_on(start(*mgr, sink, svc, work))) return false;
  const auto want = static_cast<std::size_t>(n);
  if (!wait_for([&] { return sink.acks.load() >= want && outbox_empty(*store); })) return false;
  out.answered = seconds_since(t0);
  (void)runtime.block_on(mgr->stop_session("1"));

  // The store alone: as many inserts, then the rows read back and deleted in batches.
  auto raw = open_store(work / "offline-raw", disk);
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    const std::string content = "var x = " + std::to_string(i) + "\n";
    const std::optional<st::Bytes> blob{st::Bytes(content.begin(), content.end())};
    if (!raw->enqueue_outbox("1", st::kOutboxPut, "scripts/f" + std::to_string(i) + ".gd",
                             std::optional<std::string>("utf8"), blob, std::nullopt))
      return false;
  }
  out.raw_insert = seconds_since(t0);
  t0 = Clock::now();
  for (std::int64_t after = 0;;) {
    auto rows = raw->read_outbox_after("1", after, kReplayBatch);
    if (!rows) return false;
    if (rows->empty()) break;
    for (const auto& r : *rows) {
      if (!raw->delete_outbox_row(r.id)) return false;
      after = r.id;
    }
  }
  out.raw_drain = seconds_since(t0);
  std::printf(
      "  %6d edits: made %7.3f s (raw inserts %7.3f s); start to all "
      "answered %7.3f s (raw reads and "
      "deletes %7.3f s)\n",
      n, out.made, out.raw_insert, out.answered, out.raw_drain);
  return true;
}

// ---- edits on a live connection -------------------------------------------------------

struct LiveFigures {
  double answered = 0;  // the last caller's answer
  double wall = 0, cpu = 0;
  std::int64_t rows = 0;
};

bool bench_live(rt::Runtime& runtime, const fs::path& work, int n, bool at_once, bool disk, LiveFigures& out) {
  fake::FakeSyncService svc;
  auto store = open_store(work / "live", disk);
  auto mgr = vs::new_sync_manager(store);
  AnswerSink sink;
  if (!runtime.block_on(start(*mgr, sink, svc, work))) return false;
  // Live once an edit has been answered.
  if (!runtime.block_on(mgr->send_or_enqueue("1", small_put("warm", -1)))) return false;
  if (!wait_for([&] { return sink.acks.load() >= 1; }, std::chrono::seconds(30))) return false;

  const std::int64_t first_id = next_outbox_id(*store);
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  std::atomic<std::int64_t> last_answer_ns{0};
  auto one = [&](int i) -> rt::Task<void> {
    if (!co_await mgr->send_or_enqueue("1", small_put("e" + std::to_string(i), i))) failed.fetch_add(1);
    if (done.fetch_add(1) + 1 == n) last_answer_ns = Clock::now().time_since_epoch().count();
  };
  auto in_turn = [&]() -> rt::Task<void> {
    for (int i = 0; i < n; ++i) co_await one(i);
  };
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  if (at_once) {
    for (int i = 0; i < n; ++i) runtime.spawn(one(i));
  } else {
    runtime.spawn(in_turn());
  }
  const auto want = static_cast<std::size_t>(n) + 1;
  if (!wait_for([&] { return done.load() == n && sink.acks.load() >= want && outbox_empty(*store); })) return false;
  out.wall = seconds_since(t0);
  out.cpu = cpu_seconds() - cpu0;
  out.answered = std::chrono::duration<double>(Clock::duration(last_answer_ns.load()) - t0.time_since_epoch()).count();
  out.rows = next_outbox_id(*store) - first_id - 1;
  (void)runtime.block_on(mgr->stop_session("1"));
  if (failed.load() != 0) return false;
  std::printf("  %6d edits %-18s %7.3f s, CPU %7.3f s, %6lld given rows; the last caller answered at %7.3f s\n", n,
              at_once ? "made at once:" : "one after another:", out.wall, out.cpu, static_cast<long long>(out.rows),
              out.answered);
  return true;
}

std::vector<int> counts() {
  std::vector<int> v;
  const char* env = std::getenv("VELMOR_BENCH_EDITS_N");
  std::stringstream in(env ? env : "4000,16000");
  std::string item;
  while (std::getline(in, item, ',')) v.push_back(std::atoi(item.c_str()));
  return v;
}

// At 4x the edits, at most 4.5x the time.
bool grows_linearly(const char* what, const std::vector<int>& ns, const std::vector<double>& secs) {
  bool ok = true;
  for (std::size_t i = 1; i < ns.size(); ++i) {
    const double edits = static_cast<double>(ns[i]) / ns[i - 1];
    const double time = secs[i] / secs[i - 1];
    const bool met = time <= edits * 4.5 / 4;
    std::printf("  %s: %.1fx the edits took %.2fx the time (target <= %.2fx)%s\n", what, edits, time, edits * 4.5 / 4,
                met ? "" : "  MISSED");
    ok = ok && met;
  }
  return ok;
}

bool wanted(const char* name);

bool run_offline(rt::Runtime& runtime, const fs::path& work, bool disk, const std::vector<int>& ns) {
  std::printf("edits made with no session, then a start (%s)\n", disk ? "state database on disk" : "in-memory store");
  std::vector<double> made, answered;
  for (int n : ns) {
    OfflineFigures f;
    if (!bench_offline(runtime, work, n, disk, f)) {
      std::fprintf(stderr, "edits_bench: %d offline edits did not all arrive\n", n);
      return false;
    }
    made.push_back(f.made);
    answered.push_back(f.answered);
  }
  const bool made_ok = grows_linearly("made", ns, made);
  return grows_linearly("start to all answered", ns, answered) && made_ok;
}

bool run_live(rt::Runtime& runtime, const fs::path& work, bool disk, const std::vector<int>& ns) {
  std::printf("edits on a live connection until every one is answered (%s)\n",
              disk ? "state database on disk" : "in-memory store");
  bool ok = true;
  std::vector<double> at_once;
  for (int n : ns) {
    LiveFigures once, turn;
    if (!bench_live(runtime, work, n, false, disk, turn) || !bench_live(runtime, work, n, true, disk, once)) {
      std::fprintf(stderr, "edits_bench: %d live edits did not all arrive\n", n);
      return false;
    }
    at_once.push_back(once.wall);
    const double t = once.wall / turn.wall, c = once.cpu / turn.cpu;
    const bool met = t <= 1.5 && c <= 1.5;
    std::printf(
        "  %6d at once against one after another: %.2fx the time, "
        "%.2fx the CPU (target <= 1.5x)%s\n",
        n, t, c, met ? "" : "  MISSED");
    ok = ok && met;
  }
  return grows_linearly("made at once", ns, at_once) && ok;
}

// The live edits' commits against the disk's own: what the durability of an edit costs.
bool run_disk(rt::Runtime& runtime, const fs::path& work, const std::vector<int>& ns) {
  std::printf("edits on a live connection until every one is answered, state database on disk, beside raw inserts\n");
  const fs::path raw_home = work / "raw-inserts";
  bool ok = true;
  for (int n : ns) {
    double raw[2] = {0, 0};
    LiveFigures figures[2];
    for (int at_once = 0; at_once < 2; ++at_once) {
      {
        auto schema = open_store(raw_home, true);  // a fresh database with the store's tables
      }
      raw[at_once] = velmor::bench::raw_outbox_inserts(
          state_db(raw_home), n, at_once ? 256 : 1, [](int i) {
            return std::pair{"scripts/f" + std::to_string(i) + ".gd", "var x = " + std::to_string(i) + "\n"};
          });
      if (raw[at_once] < 0 || !bench_live(runtime, work, n, at_once != 0, true, figures[at_once])) {
        std::fprintf(stderr, "edits_bench: %d live edits on disk did not all arrive\n", n);
        return false;
      }
    }
    const char* what[2] = {"one after another against single-row insert commits", "made at once against inserts 256 to a commit"};
    for (int k = 0; k < 2; ++k) {
      const double ratio = figures[k].wall / raw[k];
      const bool met = ratio <= 2;
      std::printf("  %6d %s (%.3f s): %.2fx, the last caller answered at %.2fx (target <= 2x)%s\n", n, what[k], raw[k],
                  ratio, figures[k].answered / raw[k], met ? "" : "  MISSED");
      ok = ok && met;
    }
  }
  return ok;
}

bool run_offline_and_live(rt::Runtime& runtime, const fs::path& work, bool disk) {
  const std::vector<int> ns = counts();
  bool ok = true;
  if (wanted("offline")) ok = run_offline(runtime, work, disk, ns) && ok;
  if (wanted("live")) ok = run_live(runtime, work, disk, ns) && ok;
  return ok;
}

bool wanted(const char* name) { return velmor::bench::env_lists("VELMOR_BENCH_EDITS", name); }

}  // namespace

int main(int argc, char** argv) {
  const fs::path work =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("velmor-edits-bench-" + std::to_string(getpid()));
  fs::create_directories(work / "mirror");
  const char* rows_env = std::getenv("VELMOR_BENCH_EDITS_ROWS");
  const char* kib_env = std::getenv("VELMOR_BENCH_EDITS_ROW_KIB");
  const int rows = rows_env ? std::atoi(rows_env) : 3000;
  const std::size_t row_kib = kib_env ? static_cast<std::size_t>(std::atoi(kib_env)) : 4;

  int status = 0;
  {
    rt::Runtime runtime{rt::Runtime::Options{.workers = 4, .blocking_threads = 4}};
    if (wanted("replay") && !bench_replay(runtime, work, rows, row_kib)) {
      std::fprintf(stderr,
                   "edits_bench: the replay did not arrive whole, or "
                   "missed its target\n");
      status = 1;
    }
    if (wanted("backoff") && !bench_backoff(runtime, work, rows, row_kib)) {
      std::fprintf(stderr, "edits_bench: the back-off's edits did not arrive whole, or missed their target\n");
      status = 1;
    }
    if (wanted("disk") && !run_disk(runtime, work, counts())) status = 1;
    if (wanted("offline") || wanted("live")) {
      if (!run_offline_and_live(runtime, work, false)) status = 1;
      if (std::getenv("VELMOR_BENCH_EDITS_DISK") && !run_offline_and_live(runtime, work, true)) status = 1;
    }
  }
  if (argc <= 1) {
    fs::remove_all(work);
  } else {
    for (const char* sub : {"replay", "backoff", "offline", "offline-raw", "live", "raw-inserts", "mirror"}) fs::remove_all(work / sub);
  }
  return status;
}
