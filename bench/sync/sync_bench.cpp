// parse_server_message on the two frame shapes that matter: one large inline file, and
// many small snapshot entries. nlohmann's own parse of the large frame is the baseline.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "sync/events.hpp"
#include "sync/protocol.hpp"

namespace {

std::string base64_like(std::size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'A');
  for (std::size_t i = 0; i < n; ++i) s[i] = kAlphabet[(i * 2654435761u) % 64];
  return s;
}

const std::string& file_content_frame() {
  static const std::string frame =
      R"({"type":"file_content","request_id":"req-1","path":"assets/big.pck","content":")" +
      base64_like(11u << 20) +
      R"(","encoding":"base64","content_hash":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","size":8650752})";
  return frame;
}

const std::string kEntry =
    R"({"type":"snapshot_entry","path":"scenes/levels/level_01.tscn","size":48213,"mtime":1700000000.125,)"
    R"("content_hash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","is_binary":false})";

void BM_ParseFileContent11MiB(benchmark::State& state) {
  const std::string& frame = file_content_frame();
  for (auto _ : state) {
    auto m = velmor::sync::parse_server_message(frame);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ParseFileContent11MiB)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseFileContent11MiB(benchmark::State& state) {
  const std::string& frame = file_content_frame();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(frame);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_NlohmannParseFileContent11MiB)->Unit(benchmark::kMillisecond);

void BM_ParseSnapshotEntry(benchmark::State& state) {
  for (auto _ : state) {
    auto m = velmor::sync::parse_server_message(kEntry);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseSnapshotEntry);

void BM_FileContentEventBody8MiB(benchmark::State& state) {
  velmor::sync::FileContent fc{"r", "p", base64_like(8u << 20), velmor::sync::Encoding::Base64, "h", 1, true, false};
  for (auto _ : state) {
    auto body = velmor::sync::event_body(velmor::sync::EventEnvelope<velmor::sync::FileContent>{"4711", fc});
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fc.content.size()));
}
BENCHMARK(BM_FileContentEventBody8MiB)->Unit(benchmark::kMillisecond);

void BM_SerializePutFile8MiB(benchmark::State& state) {
  const velmor::sync::ClientMessage m =
      velmor::sync::PutFile{"r", "p", base64_like(8u << 20), velmor::sync::Encoding::Base64, std::nullopt};
  for (auto _ : state) {
    auto text = velmor::sync::serialize_client_message(m);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (8u << 20)));
}
BENCHMARK(BM_SerializePutFile8MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
