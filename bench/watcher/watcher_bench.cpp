// Folder-watcher figures on real files in a temporary mirror folder:
//   - latency from a write to its "sync://local_change", p50 and p99, beside the 50 ms
//     settle wait every accepted change pays;
//   - time from the start of a burst of new files to the event of the last of them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"
#include "watcher/watcher_loop.hpp"
#include "watcher/watcher_manager.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps the arrival instant of the first change event of each path.
class TimingSink : public velmor::EventSink {
 public:
  void emit_all(std::string_view event, std::string payload) override {
    if (event != velmor::watcher::kLocalChangeEvent) return;
    auto now = Clock::now();
    std::string path = nlohmann::json::parse(payload)["path"];
    std::lock_guard lk(mu_);
    first_.try_emplace(path, now);
    cv_.notify_all();
  }
  void emit_to(std::string_view, std::string_view, std::string) override {}

  bool wait_for(const std::vector<std::string>& paths, std::chrono::seconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      return std::all_of(paths.begin(), paths.end(), [&](auto& p) { return first_.count(p) != 0; });
    });
  }
  Clock::time_point at(const std::string& path) {
    std::lock_guard lk(mu_);
    return first_.at(path);
  }
  std::size_t seen(const std::vector<std::string>& paths) {
    std::lock_guard lk(mu_);
    return std::count_if(paths.begin(), paths.end(), [&](auto& p) { return first_.count(p) != 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> first_;
};

void write(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Folder {
  Folder() {
    std::string t = (fs::temp_directory_path() / "velmor-watcher-bench-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    path = t;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

}  // namespace

int main() {
  velmor::rt::Runtime runtime;
  int failures = 0;

  {
    Folder dir;
    auto sink = std::make_shared<TimingSink>();
    auto mgr = velmor::watcher::new_watcher_manager();
    auto st = runtime.block_on(velmor::watcher::start_watcher(*mgr, sink, "1", dir.path,
                                                              velmor::mirror::EngineKind::Godot));
    if (!st) {
      std::fprintf(stderr, "start_watcher: %s\n", st.error().c_str());
      return 1;
    }
    constexpr int kSamples = 200;
    std::vector<double> lat;
    for (int i = 0; i < kSamples; ++i) {
      std::string name = "lat" + std::to_string(i) + ".gd";
      auto t0 = Clock::now();
      write(dir.path / name, "sample " + std::to_string(i));
      if (!sink->wait_for({name}, 10s)) {
        std::fprintf(stderr, "no event for %s\n", name.c_str());
        ++failures;
        continue;
      }
      lat.push_back(ms(sink->at(name) - t0));
    }
    if (!lat.empty()) {
      std::printf("watcher write-to-event latency p50: %.1f ms (settle wait: %d ms)\n",
                  percentile(lat, 0.50), velmor::watcher::CHANGE_SETTLE_MS);
      std::printf("watcher write-to-event latency p99: %.1f ms (settle wait: %d ms)\n",
                  percentile(lat, 0.99), velmor::watcher::CHANGE_SETTLE_MS);
    }
    runtime.block_on(velmor::watcher::stop_watcher(*mgr, "1"));
  }

  for (int burst : {100, 1000}) {
    Folder dir;
    auto sink = std::make_shared<TimingSink>();
    auto mgr = velmor::watcher::new_watcher_manager();
    auto st = runtime.block_on(velmor::watcher::start_watcher(*mgr, sink, "1", dir.path,
                                                              velmor::mirror::EngineKind::Godot));
    if (!st) return 1;
    std::vector<std::string> names;
    for (int i = 0; i < burst; ++i) {
      std::string n = "b";  // not "b" + ...: g++ 12 warns falsely (-Wrestrict) on that form
      n += std::to_string(i);
      n += ".gd";
      names.push_back(std::move(n));
    }
    auto t0 = Clock::now();
    for (auto& n : names) write(dir.path / n, "burst " + n);
    auto written = Clock::now();
    bool all = sink->wait_for(names, std::chrono::seconds(5 + burst / 5));
    Clock::time_point last = t0;
    for (auto& n : names)
      if (all) last = std::max(last, sink->at(n));
    if (all) {
      std::printf("watcher burst of %d new files: last event after %.0f ms (writes took %.0f ms; "
                  "settle floor %d x %d ms = %d ms), missing 0\n",
                  burst, ms(last - t0), ms(written - t0), burst, velmor::watcher::CHANGE_SETTLE_MS,
                  burst * velmor::watcher::CHANGE_SETTLE_MS);
    } else {
      std::printf("watcher burst of %d new files: missing %zu\n", burst,
                  names.size() - sink->seen(names));
      ++failures;
    }
    runtime.block_on(velmor::watcher::stop_watcher(*mgr, "1"));
  }
  return failures == 0 ? 0 : 1;
}
