// hash_file on a large cached file beside `openssl dgst -sha256` on the same file.
//   hash_file_bench <folder> [MiB]
// Creates <folder>/hash-bench.bin (1024 MiB unless told) when it is missing.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_util.hpp"
#include "mirror/hashing.hpp"
#include "runtime/runtime.hpp"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

// Writes `mib` chunks of 1 MiB of pseudo-random bytes, so the hash works on data that does not
// repeat; for example, mib = 1024 gives 1073741824 bytes. A short write throws.
void make_file(const fs::path& p, std::size_t mib) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + p.string());
  constexpr std::size_t kChunk = 1 << 20;
  auto buf = std::make_unique<unsigned char[]>(kChunk);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t m = 0; m < mib; ++m) {
    // Each step advances the 64-bit xorshift state and copies its 8 bytes into the chunk, so one 1
    // MiB chunk takes 131072 steps.
    for (std::size_t i = 0; i < kChunk; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&buf[i], &x, 8);
    }
    if (::write(fd, buf.get(), kChunk) != static_cast<ssize_t>(kChunk)) throw std::runtime_error("write failed");
  }
  ::close(fd);
}

// Reads the file once so that both contenders find it in the page cache.
void warm(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  static char buf[1 << 16];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [MiB]\n", argv[0]);
    return 2;
  }
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  const fs::path file = fs::path(argv[1]) / "hash-bench.bin";
  // An existing file is reused only when its size is exactly mib << 20 bytes (for example, 64 MiB
  // is 67108864 bytes); otherwise it is rewritten.
  if (!fs::exists(file) || fs::file_size(file) != mib << 20) make_file(file, mib);
  warm(file);

  rt::Runtime runtime(rt::Runtime::Options{.workers = 2, .blocking_threads = 2});
  const double rss_before = bench::peak_rss_mib();
  // Both sides keep their smallest time over the rounds. The high start means the first round
  // always sets it.
  double ours = 1e9, theirs = 1e9;
  std::string digest;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    Result<std::string> h = runtime.block_on(mirror::hash_file(file));
    ours = std::min(ours, bench::seconds_since(t0));
    if (!h.ok()) {
      std::fprintf(stderr, "hash_file: %s\n", h.error().c_str());
      return 1;
    }
    digest = *h;
    // openssl runs right after each of our rounds, so both see the same cached file and much the
    // same machine load.
    theirs = std::min(theirs, bench::time_tool({"openssl", "dgst", "-sha256", file.string()}));
  }
  const double rss_after = bench::peak_rss_mib();
  // Throughput is MiB divided by the best seconds: 1024 MiB in 0.8 s gives 1280 MiB/s.
  const double ours_mibs = static_cast<double>(mib) / ours;
  const double theirs_mibs = static_cast<double>(mib) / theirs;
  std::printf("hash_file %zu MiB (cached), best of 3: %.0f MiB/s   openssl dgst -sha256: %.0f MiB/s   ratio %.2f (target >= 0.90)\n",
              mib, ours_mibs, theirs_mibs, ours_mibs / theirs_mibs);
  std::printf("hash_file peak RSS: %.1f MiB before hashing, %.1f MiB after (growth %.1f MiB, flat when ~0)\n",
              rss_before, rss_after, rss_after - rss_before);
  std::printf("digest %s\n", digest.c_str());
  // The exit status is 0 only when our throughput is at least 0.9 of openssl's.
  return ours_mibs / theirs_mibs >= 0.9 ? 0 : 1;
}
