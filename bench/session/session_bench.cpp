// The live session's three heavy paths, each beside a baseline:
//   - a snapshot of 10,000 entries through dispatch_server_message (on-disk store, an
//     event sink that keeps what it is given), beside parsing the same frames alone;
//   - one "put_file" of 1, 8 (the largest inline message) and 32 MiB, base64, from
//     send_or_enqueue to the fake service's last byte, beside a raw WebSocket write of
//     the same frame on a connection of its own;
//   - the replay of 256 outbox rows of 8 MiB each on a new connection until the outbox is
//     empty, and peak RSS growth, beside reading the rows back from the store plus raw
//     writes of as many frames of the same size (target: within 2x).
//
//   session_bench [work-folder]                 its sub-folders are removed at the end
//   VELMOR_BENCH_SESSION_ROWS=32 VELMOR_BENCH_SESSION_ROW_MIB=8 session_bench
//   VELMOR_BENCH_SESSION_PUT_MIB=8 session_bench   one put size only
// Exits 1 when a transfer does not arrive whole.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "bench/bench_util.hpp"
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
using velmor::bench::seconds_since;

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

// Resident and peak resident memory in MiB (VmRSS, VmHWM).
double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(k, 0) == 0) return std::strtod(line.c_str() + k.size(), nullptr) / 1024.0;
  }
  return 0;
}
// Starts a new peak (VmHWM) at the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

bool wait_frames(const fake::FakeSyncService& svc, std::size_t conn, std::size_t n, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (svc.frame_count(conn) < n) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

std::string pattern_file(std::size_t n) { return fake::pattern_bytes(0, n); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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
  auto store = open_store(work / "put");
  auto mgr = vs::new_sync_manager(store);
  KeepingSink sink;
  const std::string content = velmor::mirror::base64_encode(pattern_file(mib << 20));
  (void)runtime.block_on(vs::start_session(*mgr, sink, "1", "Bench", work / "mirror", std::make_shared<velmor::watcher::KnownHashes>(),
                                     svc.ws_url("/sync/1?token=t"), velmor::mirror::EngineKind::Godot));
  if (!wait_frames(svc, 0, 1, std::chrono::seconds(10))) return false;

  std::vector<double> ours, raw;
  for (int i = 0; i < kPutRounds; ++i) {
    const std::size_t before = svc.frame_count(0);
    vs::PutFile put{"put-" + std::to_string(i), "assets/big.pck", content, vs::Encoding::Base64, std::nullopt};
    auto t0 = Clock::now();
    if (!runtime.block_on(mgr->send_or_enqueue("1", std::move(put))).ok()) return false;
    if (!wait_frames(svc, 0, before + 1, std::chrono::seconds(30))) return false;
    ours.push_back(seconds_since(t0));
  }
  const std::uint64_t frame_bytes = svc.received(0).back().length;
  (void)runtime.block_on(mgr->stop_session("1"));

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
      const std::size_t before = svc.frame_count(*idx);
      auto t0 = Clock::now();
      std::string copy = text;
      velmor::Status s = co_await c.connection()->send_text(std::move(copy));
      if (!s) co_return false;
      if (!wait_frames(svc, *idx, before + 1, std::chrono::seconds(30))) co_return false;
      raw.push_back(seconds_since(t0));
    }
    co_return true;
  };
  if (!runtime.block_on(conn_job())) return false;
  std::printf("one put_file of %zu MiB (base64, %.1f MiB frame) to the fake over loopback, median of %d\n", mib,
              static_cast<double>(frame_bytes) / (1 << 20), kPutRounds);
  std::printf("  send_or_enqueue to last byte %8.1f ms\n", median(ours) * 1e3);
  std::printf("  baseline: raw ws write       %8.1f ms   ratio %.2fx (target <= 2x)\n", median(raw) * 1e3,
              median(ours) / median(raw));
  return true;
}

// ---- outbox replay --------------------------------------------------------------------

bool bench_replay(rt::Runtime& runtime, const fs::path& work, int rows, std::size_t row_mib) {
  fake::FakeSyncService svc;
  svc.keep_payload_bytes(256);
  auto store = open_store(work / "replay");
  {
    const std::string bytes = pattern_file(row_mib << 20);
    std::optional<velmor::store::Bytes> blob{velmor::store::Bytes(bytes.begin(), bytes.end())};
    std::optional<std::string> encoding{"base64"};
    for (int i = 0; i < rows; ++i) {
      auto r = store->enqueue_outbox("1", velmor::store::kOutboxPut, "assets/f" + std::to_string(i) + ".pck", encoding,
                                     blob, std::nullopt);
      if (!r) return false;
    }
  }
  // The store's part: reading the rows back, a few at a time.
  double read = 0;
  {
    auto r0 = Clock::now();
    for (std::int64_t after = 0;;) {
      auto batch = store->read_outbox_after("1", after, 8);
      if (!batch) return false;
      if (batch->empty()) break;
      after = batch->back().id;
    }
    read = seconds_since(r0);
  }
  auto mgr = vs::new_sync_manager(store);
  KeepingSink sink;
  const double rss_before = status_mib("VmRSS");
  reset_peak();
  auto t0 = Clock::now();
  (void)runtime.block_on(vs::start_session(*mgr, sink, "1", "Bench", work / "mirror", std::make_shared<velmor::watcher::KnownHashes>(),
                                     svc.ws_url("/sync/1?token=t"), velmor::mirror::EngineKind::Godot));
  if (!wait_frames(svc, 0, static_cast<std::size_t>(rows) + 1, std::chrono::seconds(600))) return false;
  const double sent = seconds_since(t0);
  // A row goes once the service answered it.
  auto empty = [&] {
    auto left = store->read_outbox("1", 1);
    return left && left->empty();
  };
  if (!svc.wait_until(empty, std::chrono::seconds(600))) return false;
  const double wall = seconds_since(t0);
  const double peak = status_mib("VmHWM");
  const std::uint64_t frame_bytes = svc.received(0).back().length;
  (void)runtime.block_on(mgr->stop_session("1"));

  // As many frames of the same size, written by the client alone.
  const std::string head = R"({"type":"put_file","request_id":"outbox-1","path":"assets/f.pck","content":")";
  const std::string tail = R"(","encoding":"base64"})";
  const std::string frame = head + std::string(frame_bytes - head.size() - tail.size(), 'A') + tail;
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
    if (!wait_frames(svc, *idx, static_cast<std::size_t>(rows), std::chrono::seconds(600))) co_return false;
    raw = seconds_since(r0);
    co_return true;
  };
  if (!runtime.block_on(conn_job())) return false;

  const double mib = static_cast<double>(rows) * static_cast<double>(row_mib);
  const double ratio = wall / (read + raw);
  std::printf("outbox replay of %d rows of %zu MiB (base64 frames of %.1f MiB) on a new connection\n", rows, row_mib,
              static_cast<double>(frame_bytes) / (1 << 20));
  std::printf("  connect to the last row sent     %7.2f s\n", sent);
  std::printf("  connect to the outbox empty      %7.2f s  (%.0f MiB/s of file bytes)\n", wall, mib / wall);
  std::printf("  baseline: the rows read back     %7.2f s\n", read);
  std::printf("  baseline: raw ws writes          %7.2f s   ratio %.2fx (target <= 2x)\n", raw, ratio);
  std::printf("  peak RSS growth                  %7.0f MiB  (a batch of rows is read at once)\n", peak - rss_before);
  return ratio <= 2;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("velmor-session-bench-" + std::to_string(getpid()));
  fs::create_directories(work / "mirror");
  const char* rows_env = std::getenv("VELMOR_BENCH_SESSION_ROWS");
  const char* mib_env = std::getenv("VELMOR_BENCH_SESSION_ROW_MIB");
  const int rows = rows_env ? std::atoi(rows_env) : 256;
  const std::size_t row_mib = mib_env ? static_cast<std::size_t>(std::atoi(mib_env)) : 8;

  int status = 0;
  bench_snapshot(work);
  {
    rt::Runtime runtime{rt::Runtime::Options{.workers = 4, .blocking_threads = 2}};
    std::vector<std::size_t> sizes{1, 8, 32};
    if (const char* only = std::getenv("VELMOR_BENCH_SESSION_PUT_MIB")) sizes = {std::strtoul(only, nullptr, 10)};
    for (std::size_t mib : sizes) {
      if (!bench_put(runtime, work, mib)) {
        std::fprintf(stderr, "session_bench: the %zu MiB put did not arrive\n", mib);
        status = 1;
      }
    }
    if (!bench_replay(runtime, work, rows, row_mib)) {
      std::fprintf(stderr, "session_bench: the replay did not arrive whole, or missed its target\n");
      status = 1;
    }
  }
  // The replay's database holds rows x MiB.
  if (argc <= 1) {
    fs::remove_all(work);
  } else {
    for (const char* sub : {"snapshot", "put", "replay", "mirror"}) fs::remove_all(work / sub);
  }
  return status;
}
