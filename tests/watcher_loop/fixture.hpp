#pragma once
// A game's mirror folder in a temp folder with a running watcher, and ways to read back
// what the watcher told the web client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mirror/hashing.hpp"
#include "runtime/runtime.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_dir.hpp"
#include "watcher/watcher_loop.hpp"
#include "watcher/watcher_manager.hpp"

namespace velmor::watcher::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kGame = "42";

struct Seen {
  std::string name;
  nlohmann::json body;
};

// Longer than the debounce window plus the longest settle wait, so that a look the
// watcher still owes would have shown by then.
inline constexpr auto kQuiet = 700ms;

class WatcherFixture : public ::testing::Test {
 public:
  WatcherFixture() { fs::create_directories(mirror); }

  ~WatcherFixture() override {
    runtime.block_on(stop_watcher(*mgr, kGame));
    wait_loops_ended();
  }

  Status start(mirror::EngineKind kind = mirror::EngineKind::Godot,
               platform::AddWatchFn add_watch = {}) {
    return runtime.block_on(start_watcher(*mgr, sink, kGame, mirror, kind, std::move(add_watch)));
  }

  void start_ok(mirror::EngineKind kind = mirror::EngineKind::Godot,
                platform::AddWatchFn add_watch = {}) {
    Status st = start(kind, std::move(add_watch));
    ASSERT_TRUE(st.ok()) << st.error();
  }

  // Every loop holds the sink and the known-hash map; both back to ours alone means that
  // no loop runs any more.
  bool wait_loops_ended(std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (sink.use_count() > 1 || mgr->known_hashes.use_count() > 1) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::vector<Seen> seen() const {
    std::vector<Seen> out;
    for (auto& e : sink->events()) out.push_back({e.name, nlohmann::json::parse(e.payload)});
    return out;
  }

  std::vector<Seen> seen_for(const std::string& path) const {
    std::vector<Seen> out;
    for (auto& s : seen())
      if (s.body.value("path", "") == path) out.push_back(s);
    return out;
  }

  // Waits until the latest event for `path` is a change carrying `hash`.
  bool wait_change(const std::string& path, const std::string& hash, std::chrono::milliseconds t = 10s) {
    return sink->wait_until(
        [&](const std::vector<testing::RecordedEvent>& ev) {
          for (auto it = ev.rbegin(); it != ev.rend(); ++it) {
            auto body = nlohmann::json::parse(it->payload);
            if (body.value("path", "") != path) continue;
            return it->name == kLocalChangeEvent && body.value("content_hash", "") == hash;
          }
          return false;
        },
        t);
  }

  bool wait_delete(const std::string& path, std::chrono::milliseconds t = 10s) {
    return sink->wait_until(
        [&](const std::vector<testing::RecordedEvent>& ev) {
          for (auto it = ev.rbegin(); it != ev.rend(); ++it) {
            auto body = nlohmann::json::parse(it->payload);
            if (body.value("path", "") != path) continue;
            return it->name == kLocalDeleteEvent;
          }
          return false;
        },
        t);
  }

  static void quiet() { std::this_thread::sleep_for(kQuiet); }

  static std::string sha(std::string_view bytes) { return mirror::sha256_hex(bytes); }

  // Runs a shell line inside the mirror folder.
  void sh(const std::string& line) const {
    std::string cmd = "cd '" + mirror.string() + "' && " + line;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  void write(const std::string& rel, std::string_view content) const {
    testing::write_file(mirror / rel, content);
  }

  std::optional<std::string> known(const std::string& path) {
    return runtime.block_on(known_hash(*mgr->known_hashes, kGame, path));
  }

  testing::TempDir tmp;
  fs::path mirror = tmp.path() / "game";
  rt::Runtime runtime{rt::Runtime::Options{2, 4}};
  std::shared_ptr<testing::RecordingEventSink> sink = std::make_shared<testing::RecordingEventSink>();
  WatcherManagerRef mgr = new_watcher_manager();
};

}  // namespace velmor::watcher::test
