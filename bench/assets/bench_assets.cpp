// Asset table: lookup time must not grow with the number of files, and a 12 MB web
// client may add no more than its compressed size to resident memory.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "context/asset_table.hpp"

namespace velmor::context {
AssetTable web_10_text();
AssetTable web_100_text();
AssetTable web_1000_text();
AssetTable web_5000_text();
AssetTable web_200_random();
}  // namespace velmor::context

using velmor::context::AssetTable;

namespace {

const AssetTable& table_of(int files) {
  static const AssetTable t10 = velmor::context::web_10_text(), t100 = velmor::context::web_100_text(),
                          t1000 = velmor::context::web_1000_text(), t5000 = velmor::context::web_5000_text();
  switch (files) {
    case 10: return t10;
    case 100: return t100;
    case 1000: return t1000;
    default: return t5000;
  }
}

// Lookup only: hash, displacement, slot, compare. Paths cycle through the table (and one
// in eight is absent) so that no branch or cache line is always the same.
void BM_Lookup(benchmark::State& state) {
  const AssetTable& table = table_of(int(state.range(0)));
  std::vector<std::string> paths;
  for (int i = 0; i < 1024; ++i) {
    const int n = 1 + i % (int(state.range(0)) - 1);
    paths.push_back(i % 8 == 7 ? "/assets/missing-" + std::to_string(i) + ".js"
                               : "/assets/chunk-" + std::to_string(n) + ".js");
  }
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const auto* f = table.files().find(paths[i++ & 1023]);
    found += f != nullptr;
    benchmark::DoNotOptimize(f);
  }
  state.counters["found"] = double(found) / double(state.iterations());
}
BENCHMARK(BM_Lookup)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000);

// Lookup and decompression of one 200-byte module.
void BM_Get(benchmark::State& state) {
  const AssetTable& table = table_of(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(table.get("/assets/chunk-3.js"));
}
BENCHMARK(BM_Get)->Arg(10)->Arg(5000);

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

// Serves every file of the 12 MB client once and reports what stayed resident.
void report_memory() {
  const AssetTable table = velmor::context::web_200_random();
  const unsigned char* lo = table.list().front().data.data();
  const unsigned char* hi = lo;
  for (const auto& f : table.list()) {
    lo = std::min(lo, f.data.data());
    hi = std::max(hi, f.data.data() + f.data.size());
  }
  // Without this the kernel maps up to 64 KiB of neighbouring read-only pages (other
  // tables, code) around each fault, which would be counted against the client.
  const uintptr_t page = 4096;
  const uintptr_t lo_page = uintptr_t(lo) / page * page;
  madvise(reinterpret_cast<void*>(lo_page), size_t(uintptr_t(hi) - lo_page), MADV_RANDOM);
  // The decoder's own code is paged in by serving the first file before the baseline,
  // so that the growth measured is the other files' alone.
  benchmark::DoNotOptimize(table.get(table.list().front().path));
  malloc_trim(0);
  const long rss0 = status_kb("VmRSS:"), file0 = status_kb("RssFile:"), anon0 = status_kb("RssAnon:");
  size_t compressed = 0, decompressed = 0;
  for (const auto& f : table.list().subspan(1)) {
    compressed += f.data.size();
    auto bytes = table.get(f.path);
    if (bytes) decompressed += bytes->size();
  }
  malloc_trim(0);
  const long rss1 = status_kb("VmRSS:"), file1 = status_kb("RssFile:"), anon1 = status_kb("RssAnon:");
  std::printf(
      "web client of %zu files, all but the first served: %.1f MB decompressed, %.1f MB compressed\n"
      "resident growth after serving them: %.2f MB (file-backed %.2f MB, heap %.2f MB); limit %.2f MB plus 0.26 MB of counter slack: %s\n",
      table.list().size(), decompressed / 1e6, compressed / 1e6, (rss1 - rss0) * 1024 / 1e6,
      (file1 - file0) * 1024 / 1e6, (anon1 - anon0) * 1024 / 1e6, compressed / 1e6,
      // Pages are the unit of residence: the blob's first and last page may be partly ours.
      // The kernel's resident counters are kept per thread and folded in lazily, so they
      // may be off by up to 64 pages each; nothing may have gone to the heap.
      (file1 - file0) * 1024 <= long(compressed) + 64 * long(page) && anon1 - anon0 <= 64 * long(page) / 1024
          ? "ok"
          : "EXCEEDED");
}

}  // namespace

int main(int argc, char** argv) {
  report_memory();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
