// The asset scheme's answer for one file of about 1 MiB compressed (lookup, Brotli
// decompression, MIME type) beside reading the same decompressed bytes from a file on
// disk (page-cached), the cost the scheme stands in for.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "context/asset_table.hpp"
#include "shell/webview/asset_scheme.hpp"

namespace velmor::context {
AssetTable web_serve_text();
AssetTable web_serve_random();
}  // namespace velmor::context

namespace {

using Clock = std::chrono::steady_clock;

// Runs f `rounds` times and returns the middle duration after sorting, so a few slow rounds (page
// faults, preemption) do not move the figure; with 101 rounds that is index 50, the 51st fastest.
// `rounds` must be at least 1, or t[0] indexes an empty vector.
template <class F>
double median_ms(int rounds, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The buffer is sized from the file's length up front, and read() is looped because one call may
// return fewer bytes than asked. The loop stops at end of file or on error, so the answer is the
// byte count actually read; if open fails, the first read fails and 0 comes back.
size_t read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<unsigned char> buf(size_t(std::filesystem::file_size(path)));
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  return got;
}

void run(const char* kind, const velmor::context::AssetTable& table, const std::string& path) {
  // Checked first so that the value() below cannot throw for an absent path; a missing file is
  // reported and the kind skipped.
  const auto* file = table.files().find(path);
  if (!file) {
    std::printf("%s: %s missing from the table\n", kind, path.c_str());
    return;
  }
  const std::vector<unsigned char> bytes = table.get(path).value();
  // The decompressed bytes are written to a file and read once, so the timed reads come from the
  // page cache rather than the disk.
  const std::string disk = (std::filesystem::temp_directory_path() / "velmor-serve-bench.bin").string();
  std::ofstream(disk, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  read_file(disk);  // into the page cache

  constexpr int kRounds = 101;
  size_t served = 0;
  // Both lambdas add to `served`, and it is tested at the end, so neither the serve nor the read
  // can be optimised away.
  const double serve = median_ms(kRounds, [&] { served += velmor::shell::serve_asset(table, "", path).body.size(); });
  const double read = median_ms(kRounds, [&] { served += read_file(disk); });
  std::filesystem::remove(disk);
  // max() keeps the ratio finite if a read measured as zero.
  std::printf("%s asset, %.2f MiB compressed, %.2f MiB served: scheme %.3f ms, read from disk %.3f ms (%.1fx)\n", kind,
              file->data.size() / 1048576.0, bytes.size() / 1048576.0, serve, read, serve / std::max(read, 1e-6));
  if (served == 0) std::printf("nothing served\n");
}

}  // namespace

int main() {
  run("text (JavaScript-like)", velmor::context::web_serve_text(), "/assets/chunk-1.js");
  run("random (video-like)", velmor::context::web_serve_random(), "/assets/chunk-1.bin");
  return 0;
}
