// The initial mirror of a game through the command dispatcher: for each of 10,000 small
// files, mirror_file_action (nothing local yet: "download"), then write_local_mirror_file
// with the content in base64 as the web client sends it, then mirror_file_action again (the
// file in step: hashed, manifest written). Arguments arrive as JSON text and are parsed per
// call, as the shell does; the state store is a database file, as in the product. The
// floors are the same files copied and fsynced one by one (writes are made durable before
// their rename) and a bare `cp -r`. Beside them, the first pass of new_local_files over the
// source folder, which adopts every file into the manifest.
//   commands_bench <folder> [files] [in_flight]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_util.hpp"
#include "bench/commands/dispatch_util.hpp"
#include "commands/dispatcher.hpp"
#include "mirror/base64.hpp"
#include "mirror/hashing.hpp"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

struct SourceFile {
  std::string rel;
  std::string bytes;
};

// 100 files per folder, sizes 200 B to 4 KiB, text and binary mixed.
std::vector<SourceFile> make_sources(const fs::path& root, std::size_t count) {
  static const char* kExt[] = {"gd", "tscn", "png", "json", "tres", "txt", "ogg", "cfg"};
  std::mt19937 rng(7);
  std::vector<SourceFile> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char rel[96];
    std::snprintf(rel, sizeof rel, "level%zu/room%zu/file%03zu.%s", i / 1000, (i / 100) % 10, i % 100, kExt[i % 8]);
    std::string bytes(200 + rng() % 3900, '\0');
    const bool binary = i % 8 == 2 || i % 8 == 6;
    for (auto& c : bytes) c = binary ? static_cast<char>(rng()) : static_cast<char>('a' + rng() % 26);
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.push_back({rel, std::move(bytes)});
  }
  return out;
}

// Runs every call through the dispatcher with at most `in_flight` unanswered; answers the
// wall time. Every answer must satisfy `check`.
template <class Check>
double run_calls(commands::Dispatcher& d, const std::string& command, const std::vector<std::string>& args_text,
                 std::size_t in_flight, Check check) {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t open = 0;
  std::atomic<std::size_t> bad{0};
  std::string first_bad;
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& text : args_text) {
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return open < in_flight; });
      ++open;
    }
    commands::Invoke inv{command, nlohmann::json::parse(text), [&](commands::Answer a) {
                           if (!check(a)) {
                             std::lock_guard lk(mu);
                             if (bad++ == 0) first_bad = a.text;
                           }
                           std::lock_guard lk(mu);
                           --open;
                           cv.notify_all();
                         }};
    if (!d.invoke_dispatch(std::move(inv))) throw std::runtime_error("no command " + command);
  }
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return open == 0; });
  const double t = bench::seconds_since(t0);
  if (bad) throw std::runtime_error(command + ": " + std::to_string(bad.load()) + " bad answers, first: " + first_bad);
  return t;
}

// The durable floor: each file copied and fsynced before the next, on as many threads as
// the runtime's blocking pool has, so that the fsyncs overlap as the commands' do.
double copy_each_durably(const std::vector<SourceFile>& files, const fs::path& source, const fs::path& dest) {
  for (const auto& f : files) fs::create_directories((dest / f.rel).parent_path());
  const std::size_t threads = std::max(4u, std::thread::hardware_concurrency());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<char> buf(65536);
      for (std::size_t i; (i = next++) < files.size();) {
        const int in = ::open((source / files[i].rel).c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open((dest / files[i].rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = in >= 0 && out >= 0;
        for (ssize_t n; ok && (n = ::read(in, buf.data(), buf.size())) > 0;) ok = ::write(out, buf.data(), n) == n;
        ok = ok && ::fsync(out) == 0;
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        if (!ok) failed = true;
      }
    });
  }
  for (auto& th : pool) th.join();
  if (failed) throw std::runtime_error("durable copy failed");
  return bench::seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [files] [in_flight]\n", argv[0]);
    return 2;
  }
  const std::size_t files = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
  const std::size_t in_flight = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64;
  const fs::path work = fs::path(argv[1]) / "commands-bench";
  fs::remove_all(work);
  const fs::path source = work / "source";
  const fs::path mirror = work / "Game";
  const fs::path copy = work / "copy";
  fs::create_directories(mirror);
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);

  try {
    const std::vector<SourceFile> sources = make_sources(source, files);
    std::uint64_t total_bytes = 0;
    std::vector<std::string> action_args, write_args;
    for (const auto& f : sources) {
      total_bytes += f.bytes.size();
      const std::string hash = mirror::sha256_hex(f.bytes);
      action_args.push_back(nlohmann::json{{"gameId", "1"}, {"path", f.rel}, {"cloudHash", hash}}.dump());
      write_args.push_back(nlohmann::json{{"gameId", "1"},
                                          {"path", f.rel},
                                          {"content", mirror::base64_encode(f.bytes)},
                                          {"encoding", "base64"},
                                          {"contentHash", hash}}
                               .dump());
    }

    auto state = bench::linked_game_state(mirror.string());

    rt::Runtime runtime;
    commands::Dispatcher d(runtime, state);
    auto action_is = [](const char* action) {
      return [action](const commands::Answer& a) {
        return a.ok && nlohmann::json::parse(a.text)["action"] == action;
      };
    };
    const double t_download = run_calls(d, "mirror_file_action", action_args, in_flight, action_is("download"));
    const double t_write = run_calls(d, "write_local_mirror_file", write_args, in_flight, [](const commands::Answer& a) {
      return a.ok && a.text == R"({"wrote":true,"skipped_reason":null})";
    });
    const double t_in_sync = run_calls(d, "mirror_file_action", action_args, in_flight, action_is("in_sync"));

    // A first pass over a folder of local files: one command that adopts them all.
    if (Status s = state->store->upsert_link("2", "Source", source); !s) throw std::runtime_error("link: " + s.error());
    const std::vector<std::string> adopt_args = {
        nlohmann::json{{"gameId", "2"}, {"cloudPaths", nlohmann::json::array()}}.dump()};
    const double t_adopt = run_calls(d, "new_local_files", adopt_args, 1, [](const commands::Answer& a) {
      return a.ok && a.text == "[]";
    });
    auto adopted = state->store->count_synced_files("2");
    if (!adopted || *adopted == 0) throw std::runtime_error("new_local_files adopted nothing");

    for (const auto& f : sources) {
      std::ifstream in(mirror / f.rel, std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (got != f.bytes) throw std::runtime_error("mirror copy differs: " + f.rel);
    }

    double t_cp = 1e9;
    for (int round = 0; round < 3; ++round) {
      fs::remove_all(copy);
      t_cp = std::min(t_cp, bench::time_tool({"cp", "-r", source.string(), copy.string()}));
    }

    double t_durable = 1e9;
    for (int round = 0; round < 3; ++round) {
      fs::remove_all(copy);
      t_durable = std::min(t_durable, copy_each_durably(sources, source, copy));
    }

    const double n = static_cast<double>(files);
    std::printf("%zu files, %.1f MiB, %zu calls in flight, state store on disk\n", files,
                static_cast<double>(total_bytes) / (1024.0 * 1024.0), in_flight);
    std::printf("  mirror_file_action (download):   %8.0f commands/s  (%.2f s)\n", n / t_download, t_download);
    std::printf("  write_local_mirror_file (base64): %8.0f commands/s  (%.2f s)\n", n / t_write, t_write);
    std::printf("  mirror_file_action (in_sync):    %8.0f commands/s  (%.2f s)\n", n / t_in_sync, t_in_sync);
    std::printf("  copy + fsync each, best of 3:     %8.0f files/s     (%.2f s)   write ratio %.1fx (durable floor, target <= 4x)\n",
                n / t_durable, t_durable, t_write / t_durable);
    const double t_mirror = t_download + t_write + t_in_sync;
    std::printf("  initial mirror, the three passes: %8.0f files/s     (%.2f s)   ratio %.1fx to the durable copy (target <= 5x)\n",
                n / t_mirror, t_mirror, t_mirror / t_durable);
    std::printf("  new_local_files, first pass:      %8.0f files/s     (%.2f s)   adopts %lld local files\n",
                static_cast<double>(*adopted) / t_adopt, t_adopt, static_cast<long long>(*adopted));
    std::printf("  cp -r, best of 3 (no fsync):      %8.0f files/s     (%.2f s)   write ratio %.1fx\n", n / t_cp,
                t_cp, t_write / t_cp);
    std::printf("  peak RSS %.0f MiB\n", bench::peak_rss_mib());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "commands_bench: %s\n", e.what());
    fs::remove_all(work);
    return 1;
  }
  fs::remove_all(work);
  return 0;
}
