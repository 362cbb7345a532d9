// The cost of one mirror command on a file 10, 100 and 1,000 folders deep. Each path is
// resolved once from the mirror folder down, so the cost should grow with the depth, not
// with its square: the figure at 1,000 levels must stay within 10x of the one at 100.
//   deep_paths_bench <folder> [calls per command]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_util.hpp"
#include "bench/commands/dispatch_util.hpp"
#include "mirror/hashing.hpp"

namespace fs = std::filesystem;
using namespace velmor;
using Json = nlohmann::json;

namespace {

// Turns the dispatcher's callback into a blocking call: the promise is held by a shared_ptr the
// callback captures, so it stays alive wherever the callback runs. The call throws on an unknown
// command or any answer with ok false, which main turns into exit status 1.
commands::Answer call(commands::Dispatcher& d, const std::string& command, Json args) {
  auto done = std::make_shared<std::promise<commands::Answer>>();
  auto answer = done->get_future();
  commands::Invoke inv{command, std::move(args), [done](commands::Answer a) { done->set_value(std::move(a)); }};
  if (!d.invoke_dispatch(std::move(inv))) throw std::runtime_error("no command " + command);
  commands::Answer a = answer.get();
  if (!a.ok) throw std::runtime_error(command + ": " + a.text);
  return a;
}

// contentHash is the SHA-256 of exactly the content sent as UTF-8.
Json write_args(const std::string& path, const std::string& content) {
  return {{"gameId", "1"}, {"path", path}, {"content", content}, {"encoding", "utf-8"},
          {"contentHash", mirror::sha256_hex(content)}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [calls per command]\n", argv[0]);
    return 2;
  }
  // Each command is timed this many times per depth, 20 by default.
  const int calls = argc > 2 ? std::atoi(argv[2]) : 20;
  const fs::path work = fs::path(argv[1]) / "deep-paths-bench";
  fs::remove_all(work);
  const fs::path mirror = work / "Game";
  fs::create_directories(mirror);
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);

  // The table below reads the 100 and 1,000 columns with at(), so both must stay in this list.
  const std::vector<int> depths = {10, 100, 1000};
  const std::vector<std::string> commands_timed = {"write_local_mirror_file", "push_local_edit", "read_local_file",
                                                   "hash_local_mirror_file", "delete_local_mirror_file"};
  const std::string kFirstWrite = "first write (makes folders)";
  std::map<std::string, std::map<int, double>> ms;  // command -> depth -> ms per call
  int status = 0;
  try {
    auto state = bench::linked_game_state(mirror.string());
    rt::Runtime runtime;
    commands::Dispatcher d(runtime, state);
    for (const int depth : depths) {
      std::string path;
      // Depth 1,000 gives "d/" a thousand times plus "f.gd", a path of 2,004 characters.
      for (int i = 0; i < depth; ++i) path += "d/";
      path += "f.gd";
      // The server can build the chain with ordinary writes; the first one makes it.
      const auto t_first = std::chrono::steady_clock::now();
      // Only this first write has to create the folder chain; it is timed as its own row so the
      // later writes, which find the folders there, measure the steady cost.
      call(d, "write_local_mirror_file", write_args(path, "first"));
      ms[kFirstWrite][depth] = bench::seconds_since(t_first) * 1000.0;
      // Delete comes last so that the earlier commands always find the file in place.
      for (const std::string& command : commands_timed) {
        double total = 0;
        for (int i = 0; i < calls; ++i) {
          const std::string content = "version " + std::to_string(i);
          Json args;
          if (command == "write_local_mirror_file") {
            args = write_args(path, content);
          } else if (command == "push_local_edit") {
            args = {{"gameId", "1"}, {"requestId", "r"}, {"path", path}, {"content", content}, {"encoding", "utf-8"}};
          } else {
            args = {{"gameId", "1"}, {"path", path}};
          }
          // The file is rewritten before the clock starts, so every delete has something to remove
          // and only the delete itself is timed.
          if (command == "delete_local_mirror_file") call(d, "write_local_mirror_file", write_args(path, content));
          const auto t0 = std::chrono::steady_clock::now();
          call(d, command, std::move(args));
          total += bench::seconds_since(t0);
        }
        // Mean milliseconds per call.
        ms[command][depth] = total * 1000.0 / calls;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "deep_paths_bench: %s\n", e.what());
    fs::remove_all(work);
    return 1;
  }

  std::printf("%d calls per command and depth, one at a time, state store on disk (writes fsync)\n", calls);
  std::printf("  %-26s %10s %10s %10s   1,000 vs 100 (target <= 10x)\n", "ms per call", "10", "100", "1,000");
  std::vector<std::string> rows = {kFirstWrite};
  rows.insert(rows.end(), commands_timed.begin(), commands_timed.end());
  for (const std::string& command : rows) {
    const auto& row = ms[command];
    // For example 2.0 ms at 1,000 levels against 0.25 ms at 100 gives 8x and passes; above 10x the
    // row is marked and the exit status becomes 1, though every row is still printed.
    const double ratio = row.at(1000) / row.at(100);
    if (ratio > 10.0) status = 1;
    std::printf("  %-26s %10.3f %10.3f %10.3f   %5.1fx%s\n", command.c_str(), row.at(10), row.at(100), row.at(1000), ratio,
                ratio > 10.0 ? "  MISSED" : "");
  }
  fs::remove_all(work);
  return status;
}
