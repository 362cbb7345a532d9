// Download and upload throughput of the HTTP client over loopback, plain and TLS,
// beside curl moving the same file from the same fake server.
//
//   net_bench [work-folder] [MiB]     default: a temporary folder, 1 GiB
//   VELMOR_BENCH_NET_MIB=64 net_bench  a smaller file
// Exits 1 when a transfer fails or a figure is below curl's.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fake_data_plane/fake_data_plane.hpp"
#include "net/http_client.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace fake = velmor::testing::fake;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 3;  // ours and curl alternate, so load drift hits both alike

// Reads the process's peak resident set so far. main compares the readings taken before and after
// all transfers and divides the difference by 1024 to print MiB.
long max_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Converts bytes and seconds to MiB/s: 1073741824 bytes in 2 s gives 512 MiB/s.
double mib_per_s(std::uint64_t bytes, double seconds) { return bytes / 1048576.0 / seconds; }

// Runs coroutine `f` on a fresh io_context until no work is left, timing from just before `f`
// starts until it yields its result. If `f` never yields a result, `ok` stays empty and the run
// counts as failed.
template <class F>
auto run(F f) {
  asio::io_context io;
  std::optional<bool> ok;
  double seconds = 0;
  auto body = [&]() -> asio::awaitable<void> {
    auto t0 = Clock::now();
    ok = co_await f(io.get_executor());
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  return std::make_pair(ok.value_or(false), seconds);
}

// One transfer by our client: seconds, or a negative number on failure.
double ours_download(const std::string& url, const velmor::net::HttpSettings& s, std::uint64_t size) {
  {
    // The client is built inside the timed coroutine, so connection and handshake time count
    // toward the transfer.
    auto [ok, secs] = run([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
      velmor::net::HttpClient client(ex, s);
      auto resp = co_await client.get(url);
      if (!resp) {
        std::fprintf(stderr, "download failed: %s\n", resp.error().c_str());
        co_return false;
      }
      std::uint64_t got = 0;
      // Chunks are drained until an empty one ends the body. Success needs the byte count to equal
      // `size` exactly, so a short or long body fails.
      for (;;) {
        auto c = co_await resp->next_chunk();
        if (!c) {
          std::fprintf(stderr, "download failed: %s\n", c.error().c_str());
          co_return false;
        }
        if (c->empty()) break;
        got += c->size();
      }
      co_return got == size;
    });
    // A negative time tells compare that this round failed.
    return ok ? secs : -1;
  }
}

double ours_upload(const std::string& url, const velmor::net::HttpSettings& s, const fs::path& file,
                   std::uint64_t size) {
  {
    // The upload streams the file from an opened descriptor with its length declared up front. It
    // counts as a success only when the reply body is read whole and the status is 200.
    auto [ok, secs] = run([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
      velmor::net::HttpClient client(ex, s);
      auto src = velmor::net::fd_body_source(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      velmor::net::Headers headers{{"Content-Type", "application/octet-stream"}};
      auto resp = co_await client.put(url, headers, size, *src);
      if (!resp) {
        std::fprintf(stderr, "upload failed: %s\n", resp.error().c_str());
        co_return false;
      }
      auto body = co_await resp->read_all();
      co_return body.ok() && resp->status() == 200;
    });
    return ok ? secs : -1;
  }
}

// curl counts as present when `curl --version` run through the shell exits with 0.
bool have_curl() { return std::system("curl --version >/dev/null 2>&1") == 0; }

// curl's own total time for one transfer; negative on failure.
double curl_time(const std::string& args) {
  {
    // With -w, curl prints its own total seconds to stdout while the body goes to /dev/null, and
    // --fail turns HTTP errors into a nonzero exit. `args` goes into a shell command, so callers
    // wrap paths and URLs in single quotes.
    std::string cmd = "curl -sS --fail -o /dev/null -w '%{time_total}' " + args;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char out[64] = {0};
    std::size_t n = std::fread(out, 1, sizeof out - 1, p);
    int rc = ::pclose(p);
    // A nonzero exit or empty output means failure, reported as -1.
    if (rc != 0 || n == 0) return -1;
    return std::atof(out);
  }
}

// `ours` starts high so the first round's time wins the min. `curl` stays empty when there is no
// curl baseline at all.
struct Pair {
  double ours = 1e30;
  std::optional<double> curl;
};

// Best of kRounds for each side, the two taking turns. A failure sticks.
template <class Ours>
Pair compare(Ours ours, std::optional<std::string> curl_args) {
  Pair p;
  if (curl_args) p.curl = 1e30;
  for (int i = 0; i < kRounds; ++i) {
    double o = ours();
    // Once any round fails, the figure stays -1 for every later round: times of 1.2, -1, 0.9 end
    // as -1, not 0.9.
    p.ours = (o < 0 || p.ours < 0) ? -1 : std::min(p.ours, o);
    if (curl_args) {
      double c = curl_time(*curl_args);
      p.curl = (c < 0 || *p.curl < 0) ? -1 : std::min(*p.curl, c);
    }
  }
  return p;
}

// This flag decides main's exit status. report sets it when our transfer failed or ran slower than
// curl; a failure of curl alone does not set it.
bool missed = false;

void report(const char* what, std::uint64_t size, double ours, std::optional<double> curl) {
  if (ours < 0) {
    std::printf("%-16s velmor FAILED\n", what);
    missed = true;
    return;
  }
  double o = mib_per_s(size, ours);
  if (!curl) {
    std::printf("%-16s velmor %8.1f MiB/s   curl: not installed, baseline skipped\n", what, o);
  } else if (*curl < 0) {
    std::printf("%-16s velmor %8.1f MiB/s   curl FAILED\n", what, o);
  } else {
    double c = mib_per_s(size, *curl);
    if (o < c) missed = true;
    std::printf("%-16s velmor %8.1f MiB/s   curl %8.1f MiB/s   ratio %.2fx (target >= 1.0x)\n",
                what, o, c, o / c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  // The environment value is read first and a second argument overrides it. Zero, or text that
  // does not parse, becomes 1 MiB.
  if (const char* v = std::getenv("VELMOR_BENCH_NET_MIB")) mib = std::strtoull(v, nullptr, 10);
  if (argc > 2) mib = std::strtoull(argv[2], nullptr, 10);
  if (mib == 0) mib = 1;
  const std::uint64_t size = mib * 1024 * 1024;

  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  // The process id in the folder name keeps concurrent runs from sharing files.
  fs::path dir = base / ("velmor-net-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    // One 1 MiB pattern block written `mib` times makes the file exactly `size` bytes, the count
    // ours_download expects.
    std::string block = fake::pattern_bytes(0, 1024 * 1024);
    for (std::uint64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  fs::path ca_file = dir / "ca.pem";

  fake::FakeDataPlane::Options plain_opts;
  plain_opts.keep_body_bytes = 0;
  fake::FakeDataPlane::Options tls_opts = plain_opts;
  tls_opts.tls = true;
  fake::FakeDataPlane plain(plain_opts);
  fake::FakeDataPlane tls(tls_opts);
  // curl reads the CA from this file through --cacert, while our client gets the same PEM in
  // memory through its settings.
  std::ofstream(ca_file) << tls.ca_pem();
  // Both servers get identical routes, so the plain and TLS figures differ only in transport.
  for (fake::FakeDataPlane* s : {&plain, &tls}) {
    s->route("GET", "/big", fake::Reply::from_file(file));
    s->route("PUT", "/up", fake::Reply::json(200, R"({"new_hash":"x"})"));
  }
  velmor::net::HttpSettings plain_settings;
  velmor::net::HttpSettings tls_settings;
  tls_settings.tls.extra_ca_pem = tls.ca_pem();

  bool curl = have_curl();
  std::printf("net_bench: %llu MiB over loopback, best of %d rounds\n",
              static_cast<unsigned long long>(mib), kRounds);
  if (!curl) std::printf("curl is not installed: baselines skipped (add curl to the install script)\n");

  std::string cacert = "--cacert '" + ca_file.string() + "' ";
  // Without curl this returns nullopt, so compare skips the baseline and report prints it as
  // skipped.
  auto args = [&](std::string a) { return curl ? std::optional<std::string>(a) : std::nullopt; };
  // The servers run inside this process, so the RSS growth covers both client and server over all
  // four comparisons.
  long rss_before = max_rss_kib();
  Pair d_plain = compare([&] { return ours_download(plain.base_url() + "/big", plain_settings, size); },
                         args("'" + plain.base_url() + "/big'"));
  Pair d_tls = compare([&] { return ours_download(tls.base_url() + "/big", tls_settings, size); },
                       args(cacert + "'" + tls.base_url() + "/big'"));
  Pair u_plain = compare([&] { return ours_upload(plain.base_url() + "/up", plain_settings, file, size); },
                         args("-T '" + file.string() + "' '" + plain.base_url() + "/up'"));
  Pair u_tls = compare([&] { return ours_upload(tls.base_url() + "/up", tls_settings, file, size); },
                       args(cacert + "-T '" + file.string() + "' '" + tls.base_url() + "/up'"));
  long rss_after = max_rss_kib();
  report("download http", size, d_plain.ours, d_plain.curl);
  report("download https", size, d_tls.ours, d_tls.curl);
  report("upload http", size, u_plain.ours, u_plain.curl);
  report("upload https", size, u_tls.ours, u_tls.curl);
  std::printf("peak RSS growth over all our transfers (client and server): %.1f MiB (flat: a few MiB)\n",
              (rss_after - rss_before) / 1024.0);

  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing, so the exit status still comes
  // from `missed`.
  fs::remove_all(dir, ec);
  return missed ? 1 : 0;
}
