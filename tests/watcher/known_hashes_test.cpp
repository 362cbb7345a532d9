/*
 * Tests the known-hash store through record_known_hash, known_hash and forget_known_hash, each a
 * task the fixture runs to completion on a two-worker runtime. Entries are keyed by game and path.
 * A record without a game acts as a fallback for every game that has no entry of its own.
 * Forgetting a path for one game drops that game's entry together with the gameless one. The last
 * case checks that writes from eight threads sharing one store and one runtime all land.
 */
#include "watcher/known_hashes.hpp"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace velmor::watcher {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

class KnownHashesTest : public ::testing::Test {
 protected:
  // block_on is called from whichever thread runs the test, including the writer threads of the
  // concurrency case.
  template <class T>
  T run(rt::Task<T> t) {
    return runtime_.block_on(std::move(t));
  }
  Opt lookup(const std::string& game, const std::string& path) {
    return run(known_hash(known_, game, path));
  }

  rt::Runtime runtime_{rt::Runtime::Options{.workers = 2, .blocking_threads = 2}};
  KnownHashes known_;
};

TEST_F(KnownHashesTest, EntriesAreKeptPerGame) {
  run(record_known_hash(known_, "1", "a.txt", "H1"));
  run(record_known_hash(known_, "2", "a.txt", "H2"));
  EXPECT_EQ(lookup("1", "a.txt"), Opt("H1"));
  EXPECT_EQ(lookup("2", "a.txt"), Opt("H2"));
  EXPECT_EQ(lookup("3", "a.txt"), nullopt);

  // Recording again for the same game and path replaces the hash.
  run(record_known_hash(known_, "1", "a.txt", "H3"));
  EXPECT_EQ(lookup("1", "a.txt"), Opt("H3"));

  // A deletion in one game leaves the other's entry alone.
  run(forget_known_hash(known_, "1", "a.txt"));
  EXPECT_EQ(lookup("1", "a.txt"), nullopt);
  EXPECT_EQ(lookup("2", "a.txt"), Opt("H2"));

  // Forgetting a path or a game that has no entry changes nothing else.
  run(forget_known_hash(known_, "1", "never.txt"));
  run(forget_known_hash(known_, "9", "a.txt"));
  EXPECT_EQ(lookup("2", "a.txt"), Opt("H2"));
}

TEST_F(KnownHashesTest, PathsAreTakenAsGiven) {
  run(record_known_hash(known_, "1", "dir/a.txt", "H1"));
  // Lookups compare the path string exactly, with no collapsing of doubled slashes and no case
  // folding.
  EXPECT_EQ(lookup("1", "dir//a.txt"), nullopt);
  EXPECT_EQ(lookup("1", "Dir/a.txt"), nullopt);
}

TEST_F(KnownHashesTest, BareEntryStandsForEveryGameUntilAGameRecordsItsOwn) {
  run(record_known_hash(known_, "a.txt", "B1"));
  EXPECT_EQ(lookup("1", "a.txt"), Opt("B1"));
  EXPECT_EQ(lookup("2", "a.txt"), Opt("B1"));

  run(record_known_hash(known_, "1", "a.txt", "G1"));
  EXPECT_EQ(lookup("1", "a.txt"), Opt("G1"));
  EXPECT_EQ(lookup("2", "a.txt"), Opt("B1"));
}

TEST_F(KnownHashesTest, BareEntryReplacesEveryEntryOfThePath) {
  run(record_known_hash(known_, "1", "a.txt", "G1"));
  run(record_known_hash(known_, "2", "a.txt", "G2"));
  run(record_known_hash(known_, "1", "b.txt", "G3"));
  run(record_known_hash(known_, "a.txt", "B1"));
  EXPECT_EQ(lookup("1", "a.txt"), Opt("B1"));
  EXPECT_EQ(lookup("2", "a.txt"), Opt("B1"));
  EXPECT_EQ(lookup("1", "b.txt"), Opt("G3"));
}

TEST_F(KnownHashesTest, ForgetRemovesTheGamesAndTheBareEntry) {
  run(record_known_hash(known_, "a.txt", "B1"));
  run(record_known_hash(known_, "2", "a.txt", "G2"));
  // Game 1 has no entry of its own, yet forgetting for it removes the bare entry, so game 3 loses
  // its fallback while game 2 keeps its own hash.
  run(forget_known_hash(known_, "1", "a.txt"));
  EXPECT_EQ(lookup("1", "a.txt"), nullopt);
  EXPECT_EQ(lookup("3", "a.txt"), nullopt);
  EXPECT_EQ(lookup("2", "a.txt"), Opt("G2"));
}

TEST_F(KnownHashesTest, ConcurrentWritersAllLand) {
  std::vector<std::thread> threads;
  for (int g = 0; g < 8; ++g)
    threads.emplace_back([this, g] {
      for (int i = 0; i < 200; ++i)
        run(record_known_hash(known_, std::to_string(g), "f" + std::to_string(i), "h"));
    });
  for (auto& t : threads) t.join();
  // 8 games times 200 paths gives 1600 entries, each of which must read back.
  for (int g = 0; g < 8; ++g)
    for (int i = 0; i < 200; ++i) ASSERT_EQ(lookup(std::to_string(g), "f" + std::to_string(i)), Opt("h"));
}

}  // namespace
}  // namespace velmor::watcher
