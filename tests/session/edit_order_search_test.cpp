// A seeded search for schedules that break a game's edit order. A schedule mixes edits and
// deletions of a few paths with session starts and stops on a second thread, bursts of
// edits past a replay's batch, a service that drops connections or stops reading, a store
// that refuses rows or is slow, a store that accepts again a while before a kill, another
// program's lock that refuses a replay's read, quits and kills; a service that answers out
// of order, holds answers back or loses them with the connection and answers some edits
// with "conflict" or "error"; kills while the service reads nothing, after which it never
// reads what waited; a state database on a small tmpfs that fills and is freed again, with
// puts larger than SQLite's cache; a snapshot and pushes while a replay runs; with final
// syncs in the middle and at the end: the service reading, the store accepting, a session started that
// dispatches what the service sends and keeps its connection alive (nothing but the service
// wakes it), a marker sent after the last edit seen by the service, and the outbox empty.
//
// The accepted order of the game is the order in which its edits were answered OK; they
// come from one thread, one after the other, so it is their call order. The service
// applies an edit it reads and answers "ack", in the order it reads them. After a final
// sync, for every path the last edit the service applied is its newest accepted one that
// the service did not refuse ("conflict", "error"); while the service answered each edit
// at once with an ack, an edit received again is followed by every newer accepted edit of
// its path (the service applies each path's edits in the order it reads them, so an edit
// of another path that it acked needs nothing of the older one's); and every accepted edit
// was received, but those whose rows the store still refused (a trigger, a full disk) at a
// quit or kill, or within a few held-edit retry intervals of a kill, and those behind them. At any time: no edit is received after the
// web client got the service's ack of a newer edit of its path in the same run; a run's
// edits go out only after every row of earlier runs that its database held when it
// opened; and what reached the web client from each connection is a start of what the
// service sent on it, in that order. Each edit is named by its content ("e<N>", then ":"
// and padding for a large put), or its expected hash for a deletion: request ids change
// when a row is replayed. Each text the service sends carries a tag that names it in the
// web client's events.
//
// Only the manager's own calls, the fake service and triggers on the store are used, so
// that the search does not depend on how the manager keeps the order. A kill copies the
// database with the online backup while the run is busy and cuts the run off from the
// service at that moment; the next run starts on the copy.
//
// VELMOR_ORDER_SEARCH_SECONDS: the budget, shared by the cases (60 with CI=true, else 20).
// VELMOR_ORDER_SEED: runs that one schedule, again and again within the budget.
// VELMOR_ORDER_CASE: only the cases whose key contains it.
// VELMOR_ORDER_SHOW=1: prints every schedule, also those that kept the order.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_sync_service/fake_sync_service.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_dir.hpp"
#include "sync/session_loop.hpp"

namespace velmor::sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::fake::FakeSyncService;
using testing::fake::WsAnswers;
using testing::fake::WsFrame;
using testing::fake::WsOp;

const std::string kGame = "42";
constexpr std::string_view kFull = "database or disk is full";
// The product's timers at this share: back-off 10 ms, a send's grace before its outbox copy
// 10 ms, a replay's wait for an earlier session's send 100 ms, keep-alive 400 ms. Small
// enough for many schedules, large enough that a loaded machine keeps to them.
constexpr double kTimeScale = 0.02;
// How long the search waits for what a quiet drop needs before it skips the drop, and for
// a sync point.
constexpr auto kDropMarkerWait = 300ms;
constexpr auto kSyncPointWait = 5s;
// Generous bounds that tell a stall from a loaded machine.
constexpr auto kMarkerWait = 30s;
constexpr auto kStallReport = 120s;
// A final sync's session has gone live once the service's probe reached the web client and
// this many keep-alive Pings came, within this many keep-alive periods (10 s at this share).
constexpr std::size_t kLivePings = 2;
constexpr int kLivePeriods = 25;
// How often an edit held in memory is tried again on its own (scaled like every timer).
constexpr auto kHeldRetry = kHeldRetryInterval;
// A store that accepted again this many retry intervals before a kill has had every held
// edit written; within them, a held edit may still be lost with the kill.
constexpr int kAcceptedAgainIntervals = 3;
// How long another program's lock waits for the replay read it refuses (past the store's
// 5 s busy timeout, which is not scaled).
constexpr auto kRefusedReadWait = 30s;
// A large put: past SQLite's page cache (about 2 MB), so that its insert spills pages.
constexpr int kBigPutMin = 5 << 19;  // 2.5 MiB
constexpr int kBigPutMax = 5 << 20;
// The small tmpfs a state database lives on, and how little a fill leaves free.
constexpr std::size_t kTmpfsBytes = 40u << 20;
constexpr int kFillLeavesKiB[] = {0, 16, 256, 1024};
// Received frames keep this much of their payload: a large put's head names it.
constexpr std::size_t kKeptPayload = 4096;

// ---- knobs ----------------------------------------------------------------------------

struct Knobs {
  double seconds = 20;
  std::optional<std::uint64_t> seed;
  std::string only;
  bool show = false;
};

Knobs knobs_from_env() {
  Knobs k;
  const char* ci = std::getenv("CI");
  k.seconds = ci && std::string_view(ci) == "true" ? 60 : 20;
  if (const char* s = std::getenv("VELMOR_ORDER_SEARCH_SECONDS")) k.seconds = std::strtod(s, nullptr);
  if (const char* s = std::getenv("VELMOR_ORDER_SEED"); s && *s) k.seed = std::strtoull(s, nullptr, 0);
  if (const char* s = std::getenv("VELMOR_ORDER_CASE")) k.only = s;
  if (const char* s = std::getenv("VELMOR_ORDER_SHOW")) k.show = *s && *s != '0';
  return k;
}

std::uint64_t mix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : g_(seed) {}
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g_); }
  bool chance(int percent) { return between(1, 100) <= percent; }

 private:
  std::mt19937_64 g_;
};

// ---- schedules ------------------------------------------------------------------------

enum class Op {
  put,               // an edit of a path
  erase,             // a deletion of a path
  burst,             // the session stopped, more edits than one replay sends, a start
  wait,              // the edit thread waits a few ms
  start,             // on the second thread, after a few ms
  stop,              // the same
  drop,              // the service drops the connection once it has read all that was sent
  sync_point,        // the edit thread waits until what it queued so far has gone out
  check,             // a final sync in the middle, and the rules over all so far
  stop_reading,      // the service stops reading the newest connection
  read_again,        // and reads again
  refuse_connects,   // the service refuses the next upgrades
  refuse_inserts,    // the store refuses rows
  refuse_deletes,    // the store refuses to delete rows
  lift,              // the store takes rows and deletes them again
  slow_store,        // another connection holds the write lock for a while
  quit,              // the window closed; the next run opens the same files
  kill,              // the process killed; the next run opens the database as it was then
  accept_then_kill,  // the store takes every write again, a few retry intervals pass, a kill
  lock_start,        // another connection locks the database exclusively over a start, until
                     // the replay's read of earlier rows has failed
  answers,           // the service's answers turn faulty (out of order, held, lost, refusing) or
                     // back to an ack at once
  release,           // the service sends the answers it holds back, in a shuffled order
  push,              // the service sends agent states on the newest connection
  slow_reading,      // the service reads the newest connection slowly
  kill_unread,       // a kill; the service never reads what waited in its sockets
  fill,              // the state database's disk fills up, but for a little
  free_disk,         // and is freed again
};

// The outbox rows a trigger refuses.
struct Rows {
  enum class Kind { all, path, edit } kind = Kind::all;
  int path = 0;
  int edit = 0;   // its number, once the schedule is numbered
  int ahead = 0;  // while it is made: how many edits later
};

struct Action {
  Op op = Op::wait;
  int path = 0;
  int edit = 0;   // put, erase; burst: its first
  int count = 0;  // burst: edits; refuse_connects: upgrades
  int ms = 0;     // wait; start, stop: the second thread's delay; slow_store: the hold;
                  // lock_start: a drop of the connection during the replay when non-zero
  int big = 0;    // put: its padding, for a large one; fill: the KiB it leaves;
                  // slow_reading: bytes a second
  bool snapshot = false;  // start, burst, lock_start: subscriptions are answered with a
                          // snapshot and pushes from then on
  Rows rows;
  std::vector<std::pair<int, bool>> burst;  // (path, erase) of each edit
};

struct Schedule {
  int paths = 2;
  int edits = 0;
  std::vector<Action> actions;
};

const char* const kPaths[] = {"a.txt", "b.txt", "c.txt", "d.txt"};

// Which actions a case draws, how often, and how its schedule is cut into runs.
struct Mix {
  const char* key;
  const char* name;
  std::vector<std::pair<Op, int>> weights;
  int ends = 0;            // at most this many quits or kills before the final sync
  int kill_percent = 0;    // of those
  int burst_percent = 0;   // schedules with one burst
  int one_row = 60;        // refusals of one edit's row, in percent (the rest: of a path, of all)
  int accept_percent = 0;  // kills after the store accepted again, each after held edits
  // Two runs: the first with no session leaves its rows; the second starts under a lock.
  bool locked_start = false;
  // The service's faulty answers: in percent of the edits it reads.
  int conflict = 0;
  int error = 0;
  int held = 0;
  int faulty_percent = 0;    // schedules whose service answers faultily from the start
  int unread_percent = 0;    // of the kills: the service reads nothing more first
  int big_percent = 0;       // of the puts
  bool tmpfs = false;        // each run's database on a small tmpfs
  int snapshot_percent = 0;  // of the starts after a burst and locked starts
};

const std::vector<Mix>& mixes() {
  static const std::vector<Mix> all = {
      {"held",
       "edits held by a stop, around overlapping starts",
       {{Op::put, 34}, {Op::erase, 4}, {Op::wait, 4}, {Op::start, 22}, {Op::stop, 4}, {Op::refuse_inserts, 12},
        {Op::lift, 2}, {Op::refuse_connects, 10}},
       1, 0, 0, 90},
      {"slow",
       "a slow store under stops and starts",
       {{Op::put, 30}, {Op::erase, 4}, {Op::wait, 4}, {Op::start, 18}, {Op::stop, 10}, {Op::slow_store, 14},
        {Op::refuse_inserts, 10}, {Op::lift, 2}, {Op::refuse_connects, 8}},
       1, 0, 0, 90},
      {.key = "batch",
       .name = "more rows than one replay sends",
       .weights = {{Op::put, 30}, {Op::erase, 6}, {Op::wait, 6}, {Op::start, 3}, {Op::stop, 2}, {Op::drop, 6},
                   {Op::sync_point, 4}, {Op::stop_reading, 2}, {Op::read_again, 2}, {Op::push, 2}},
       .ends = 1,
       .burst_percent = 100,
       .snapshot_percent = 50},
      {"kill",
       "kills and quits with refused deletes",
       {{Op::put, 30}, {Op::erase, 6}, {Op::wait, 10}, {Op::start, 10}, {Op::stop, 6}, {Op::drop, 5},
        {Op::refuse_deletes, 9}, {Op::refuse_inserts, 3}, {Op::lift, 5}},
       2, 70, 0, 70, 30},
      {"all",
       "every action",
       {{Op::put, 30}, {Op::erase, 6}, {Op::wait, 12}, {Op::start, 12}, {Op::stop, 10}, {Op::drop, 4},
        {Op::sync_point, 2}, {Op::stop_reading, 3}, {Op::read_again, 3}, {Op::refuse_connects, 3},
        {Op::refuse_inserts, 6}, {Op::refuse_deletes, 6}, {Op::lift, 6}, {Op::slow_store, 6}},
       2, 50, 20, 60, 20},
      {.key = "retry",
       .name = "edits held in memory while the store refuses, accepted again a while before a kill",
       .weights = {{Op::put, 30}, {Op::erase, 5}, {Op::wait, 8}, {Op::start, 14}, {Op::stop, 8}, {Op::drop, 4},
                   {Op::refuse_inserts, 12}, {Op::refuse_deletes, 8}, {Op::lift, 3}},
       .ends = 2,
       .kill_percent = 100,
       .one_row = 70,
       .accept_percent = 100},
      // Each schedule waits out the store's busy timeout once: slow, so a case of its own.
      {.key = "locked",
       .name = "a start whose read of earlier rows another program's lock refuses, a snapshot and pushes meanwhile",
       .weights = {{Op::put, 40}, {Op::erase, 6}, {Op::wait, 8}, {Op::drop, 4}, {Op::sync_point, 3},
                   {Op::refuse_connects, 2}, {Op::push, 3}},
       .ends = 1,
       .kill_percent = 50,
       .locked_start = true,
       .snapshot_percent = 80},
      {.key = "answers",
       .name = "a service that answers out of order, holds answers back or loses them with the connection, "
               "and answers some edits with conflict or error",
       .weights = {{Op::put, 34}, {Op::erase, 6}, {Op::wait, 8}, {Op::start, 8}, {Op::stop, 4}, {Op::drop, 10},
                   {Op::sync_point, 3}, {Op::answers, 5}, {Op::release, 6}, {Op::push, 2}, {Op::stop_reading, 2},
                   {Op::read_again, 2}},
       .ends = 2,
       .kill_percent = 40,
       .conflict = 8,
       .error = 6,
       .held = 45,
       .faulty_percent = 85},
      {.key = "unread",
       .name = "kills while the live connection's service reads nothing or reads slowly, what waited never read",
       .weights = {{Op::put, 34}, {Op::erase, 6}, {Op::wait, 8}, {Op::start, 8}, {Op::stop, 4}, {Op::drop, 4},
                   {Op::sync_point, 2}, {Op::stop_reading, 4}, {Op::read_again, 3}, {Op::slow_reading, 3}},
       .ends = 2,
       .kill_percent = 100,
       .unread_percent = 100},
      {.key = "disk",
       .name = "a state database on a small tmpfs that fills and is freed again, with puts larger than SQLite's cache",
       .weights = {{Op::put, 30}, {Op::erase, 5}, {Op::wait, 6}, {Op::start, 8}, {Op::stop, 5}, {Op::drop, 4},
                   {Op::fill, 8}, {Op::free_disk, 6}, {Op::stop_reading, 2}, {Op::read_again, 2}},
       .ends = 2,
       .kill_percent = 60,
       .unread_percent = 30,
       .big_percent = 25,
       .tmpfs = true},
  };
  return all;
}

Action action(Op op, int ms = 0) {
  Action a;
  a.op = op;
  a.ms = ms;
  return a;
}

Schedule generate(const Mix& mix, std::uint64_t seed) {
  Rng rng(seed);
  Schedule s;
  s.paths = rng.between(2, 4);
  int total = 0;
  for (const auto& w : mix.weights) total += w.second;
  auto pick = [&] {
    int r = rng.between(1, total);
    for (const auto& [op, w] : mix.weights)
      if ((r -= w) <= 0) return op;
    return mix.weights.back().first;
  };
  // Mostly the row of one of the next few edits, as a full disk meets one write.
  auto rows = [&](int edit_percent) {
    Rows r;
    const int k = rng.between(1, 100);
    if (k <= edit_percent) {
      r.kind = Rows::Kind::edit;
      r.ahead = rng.between(0, 2);
    } else if (k <= edit_percent + (100 - edit_percent) / 2) {
      r.kind = Rows::Kind::path;
      r.path = rng.between(0, s.paths - 1);
    }
    return r;
  };
  auto big = [&] { return rng.chance(mix.big_percent) ? rng.between(kBigPutMin, kBigPutMax) : 0; };
  auto puts = [&](int lo, int hi) {
    for (int k = rng.between(lo, hi); k > 0; --k) {
      Action e = action(Op::put);
      e.path = rng.between(0, s.paths - 1);
      e.big = big();
      s.actions.push_back(e);
    }
  };
  if (rng.chance(mix.faulty_percent)) s.actions.push_back(action(Op::answers));
  const int ends = mix.locked_start ? 1 : rng.between(mix.accept_percent == 100 ? 1 : 0, mix.ends);
  // In the last run, so that no newer run's edits hide what it did.
  const int burst_run = rng.chance(mix.burst_percent) ? ends : -1;
  for (int run = 0; run <= ends; ++run) {
    // A locked start's first run leaves all its rows to the next.
    const bool rows_only = mix.locked_start && run == 0;
    // A sync right after a restart, before any edit of the run: it replays what the last
    // run left and has nothing of its own to send.
    if (run > 0 && !mix.locked_start && rng.chance(30)) s.actions.push_back(action(Op::check));
    if (mix.locked_start && run == 1) {
      Action l = action(Op::lock_start);
      l.snapshot = rng.chance(mix.snapshot_percent);
      l.count = rng.between(0, 2);
      l.ms = rng.chance(40) ? rng.between(1, 20) : 0;
      s.actions.push_back(l);
    } else if (!rows_only && rng.chance(85))
      s.actions.push_back(action(Op::start, rng.between(0, 5)));
    const int n = rng.between(6, 24);
    // Late in its run, so that few newer edits of its paths hide what it did.
    const int burst_at = run == burst_run ? std::max(0, n - rng.between(1, 4)) : -1;
    // A check in the middle sees a break before newer edits hide it.
    const int check_at = !rows_only && rng.chance(50) ? rng.between(n / 2, n - 1) : -1;
    for (int i = 0; i < n; ++i) {
      if (i == check_at) s.actions.push_back(action(Op::check));
      if (i == burst_at) {
        Action b = action(Op::burst);
        b.count = rng.between(257, 272);
        b.snapshot = rng.chance(mix.snapshot_percent);
        for (int k = 0; k < b.count; ++k) b.burst.emplace_back(rng.between(0, s.paths - 1), rng.chance(15));
        s.actions.push_back(std::move(b));
        // Newer edits queue behind the replay, or go out live once it is through.
        puts(0, 1);
        if (rng.chance(80)) s.actions.push_back(action(Op::sync_point));
        puts(1, 3);
      }
      Action a = action(pick());
      switch (a.op) {
        case Op::put:
          a.path = rng.between(0, s.paths - 1);
          a.big = big();
          break;
        case Op::erase:
          a.path = rng.between(0, s.paths - 1);
          break;
        case Op::fill:
          a.big = kFillLeavesKiB[rng.between(0, 3)];
          break;
        case Op::slow_reading:
          a.big = rng.between(2000, 40000);
          break;
        case Op::wait:
        case Op::start:
        case Op::stop:
          a.ms = rng.between(0, 5);
          break;
        case Op::refuse_connects:
          a.count = rng.between(1, 3);
          break;
        case Op::refuse_inserts:
        case Op::refuse_deletes:
          a.rows = rows(mix.one_row);
          break;
        case Op::slow_store:
          a.ms = rng.between(5, 120);
          break;
        default:
          break;
      }
      s.actions.push_back(std::move(a));
    }
    if (run < ends) {
      Op end = rng.chance(mix.kill_percent) ? Op::kill : Op::quit;
      if (end == Op::kill && rng.chance(mix.unread_percent)) {
        // Edits the service never reads: the live connection's socket takes them.
        end = Op::kill_unread;
        if (rng.chance(80)) s.actions.push_back(action(Op::stop_reading));
        puts(0, 3);
        if (rng.chance(50)) s.actions.push_back(action(Op::wait, rng.between(0, 30)));
      } else if (end == Op::kill && rng.chance(mix.accept_percent)) {
        // Edits held in memory just before: behind a refused row, and maybe behind a sent row
        // whose delete was refused, and maybe with no session left to send them.
        end = Op::accept_then_kill;
        if (rng.chance(40)) {
          Action d = action(Op::refuse_deletes);
          d.rows = rows(mix.one_row);
          s.actions.push_back(d);
        }
        Action r = action(Op::refuse_inserts);
        r.rows = rows(mix.one_row);
        s.actions.push_back(r);
        puts(1, 3);
        if (rng.chance(40)) s.actions.push_back(action(Op::stop, rng.between(0, 5)));
      }
      s.actions.push_back(action(end));
    }
  }
  // Numbered in call order; a trigger's edit is one of those that follow it.
  int next = 1;
  for (Action& a : s.actions) {
    if (a.op == Op::put || a.op == Op::erase) {
      a.edit = next++;
    } else if (a.op == Op::burst) {
      a.edit = next;
      next += a.count;
    } else if ((a.op == Op::refuse_inserts || a.op == Op::refuse_deletes) && a.rows.kind == Rows::Kind::edit) {
      a.rows.edit = next + a.rows.ahead;
    }
  }
  s.edits = next - 1;
  return s;
}

std::string edit_name(int n) { return "e" + std::to_string(n); }

std::string describe(const Rows& r) {
  switch (r.kind) {
    case Rows::Kind::all:
      return "every row";
    case Rows::Kind::path:
      return std::string("rows of ") + kPaths[r.path];
    case Rows::Kind::edit:
      return "the row of " + edit_name(r.edit);
  }
  return "?";
}

// A trigger's condition over NEW or OLD: a put names its edit by content, a deletion by
// its expected hash.
std::string condition(const Rows& r, const std::string& which) {
  switch (r.kind) {
    case Rows::Kind::all:
      return "1";
    case Rows::Kind::path:
      return which + ".path = '" + kPaths[r.path] + "'";
    case Rows::Kind::edit: {
      const std::string e = edit_name(r.edit);
      return "(" + which + ".content_blob = CAST('" + e + "' AS BLOB) OR substr(" + which + ".content_blob, 1, " +
             std::to_string(e.size() + 1) + ") = CAST('" + e + ":' AS BLOB) OR " + which + ".expected_hash = '" + e +
             "')";
    }
  }
  return "0";
}

// ---- the test's own connections to a state database -------------------------------------

class Db {
 public:
  explicit Db(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) error_ = "cannot open " + file.string();
    sqlite3_busy_timeout(db_, 20000);
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  const std::optional<std::string>& open_error() const { return error_; }
  // The error text; none when it ran.
  std::optional<std::string> exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return std::nullopt;
    std::string text = sql + ": " + (error ? error : sqlite3_errmsg(db_));
    sqlite3_free(error);
    return text;
  }
  std::optional<std::int64_t> outbox_rows() {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM outbox", -1, &st, nullptr) != SQLITE_OK) return std::nullopt;
    std::optional<std::int64_t> n;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  }
  // The edits the outbox rows name (a put's content, a deletion's expected hash), by row id.
  std::optional<std::vector<std::string>> outbox_names() {
    sqlite3_stmt* st = nullptr;
    const char* sql = "SELECT CAST(content_blob AS TEXT), expected_hash FROM outbox ORDER BY id";
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return std::nullopt;
    std::vector<std::string> names;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const int col = sqlite3_column_type(st, 0) != SQLITE_NULL ? 0 : 1;
      const unsigned char* text = sqlite3_column_text(st, col);
      names.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return std::nullopt;
    return names;
  }
  // The database as this connection reads it, into a new file.
  std::optional<std::string> backup_to(const std::filesystem::path& to) {
    sqlite3* dest = nullptr;
    if (sqlite3_open(to.c_str(), &dest) != SQLITE_OK) {
      sqlite3_close(dest);
      return "cannot open " + to.string();
    }
    std::optional<std::string> error;
    sqlite3_backup* b = sqlite3_backup_init(dest, "main", db_, "main");
    if (!b) {
      error = std::string("backup: ") + sqlite3_errmsg(dest);
    } else {
      const int rc = sqlite3_backup_step(b, -1);
      if (rc != SQLITE_DONE) error = std::string("backup step: ") + sqlite3_errstr(rc);
      if (sqlite3_backup_finish(b) != SQLITE_OK && !error) error = std::string("backup: ") + sqlite3_errmsg(dest);
    }
    sqlite3_close(dest);
    return error;
  }

 private:
  sqlite3* db_ = nullptr;
  std::optional<std::string> error_;
};

// Another program's write lock on the database for a while, released from a thread of its
// own: the store's writes wait for it, well within their busy timeout.
class SlowStore {
 public:
  ~SlowStore() { close(); }
  void open(const std::filesystem::path& file) {
    close();
    db_.emplace(file);
  }
  void close() {
    wait_released();
    db_.reset();
  }
  std::optional<std::string> hold(std::chrono::milliseconds ms) {
    if (auto e = wait_released()) return e;
    if (auto e = db_->exec("BEGIN IMMEDIATE")) return e;
    releaser_ = std::thread([this, ms] {
      std::this_thread::sleep_for(ms);
      if (auto e = db_->exec("COMMIT")) error_ = e;
    });
    return std::nullopt;
  }
  // The release's error, if any.
  std::optional<std::string> wait_released() {
    if (releaser_.joinable()) releaser_.join();
    if (exclusive_) {
      exclusive_ = false;
      if (auto e = db_->exec("COMMIT")) error_ = e;
    }
    return std::exchange(error_, std::nullopt);
  }
  // Readers too are kept out until the release.
  std::optional<std::string> lock_exclusive() {
    if (auto e = wait_released()) return e;
    if (auto e = db_->exec("BEGIN EXCLUSIVE")) return e;
    exclusive_ = true;
    return std::nullopt;
  }

 private:
  std::optional<Db> db_;
  std::thread releaser_;
  bool exclusive_ = false;
  std::optional<std::string> error_;
};

// ---- the second thread ----------------------------------------------------------------

class SideThread {
 public:
  SideThread() : thread_([this] { loop(); }) {}
  ~SideThread() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;

  void post(std::function<void()> job) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }
  // False when a job still runs after `limit`.
  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return jobs_.empty() && !busy_; });
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return done_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
      }
      job();
      {
        std::lock_guard lk(mu_);
        busy_ = false;
      }
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool done_ = false;
  std::thread thread_;
};

// A trial's files, on a memory file system when there is one: the store syncs each commit
// to disk, and many schedules would mostly wait for it.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0)
      base = std::filesystem::temp_directory_path();
    std::string tmpl = (base / "velmor-order-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed in " + base.string());
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// ---- what the service received --------------------------------------------------------

struct Received {
  std::size_t conn = 0;
  std::size_t index = 0;  // among the connection's text frames
  Clock::time_point at;
  std::string type;
  std::string path;
  std::string name;  // a put's content, a deletion's expected hash
  std::string request_id;
};

std::string text_field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A string field of a client message, read from as much of it as was kept (a large put's
// content is cut): up to its closing quote or, for a put's content, the ':' after its name.
std::string head_field(const std::string& payload, const std::string& key) {
  const std::string start = "\"" + key + "\":\"";
  const std::size_t at = payload.find(start);
  if (at == std::string::npos) return {};
  const std::size_t from = at + start.size();
  const std::size_t end = payload.find_first_of(key == "content" ? "\":" : "\"", from);
  return payload.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// Every text frame, in the order the service read them.
std::vector<Received> texts(const FakeSyncService& service) {
  std::vector<Received> out;
  for (std::size_t c = 0; c < service.connections(); ++c) {
    std::size_t index = 0;
    for (const WsFrame& f : service.received(c)) {
      if (f.op != WsOp::Text) continue;
      Received r{c, index++, f.at, "?", "", "", ""};
      r.type = head_field(f.payload, "type");
      r.path = head_field(f.payload, "path");
      r.request_id = head_field(f.payload, "request_id");
      r.name = head_field(f.payload, r.type == "put_file" ? "content" : "expected_hash");
      out.push_back(std::move(r));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Received& a, const Received& b) { return a.at < b.at; });
  return out;
}

// What names a service message in the web client's events: its type and the field the
// service put its tag in; none for what carries no message of the service.
std::optional<std::string> message_key(const std::string& type, const nlohmann::json& body) {
  auto with = [&](const char* field) { return type + " " + text_field(body, field); };
  if (type == "snapshot_complete") return type;
  if (type == "snapshot_start") return with("game_name");
  if (type == "snapshot_entry") return with("path");
  if (type == "agent_state") return with("session_id");
  if (type == "conflict") return with("server_hash");
  if (type == "error") return with("message");
  if (type == "ack") {
    const std::string tag = text_field(body, "new_hash");
    if (!tag.empty()) return type + " " + tag;
    return type + " " + text_field(body, "request_id") + " " + text_field(body, "path");
  }
  return std::nullopt;
}

// The web client: keeps the service's messages that reached it, in order.
class WebClient final : public EventSink {
 public:
  struct Event {
    std::string key;
    Clock::time_point at;
  };
  void emit_all(std::string_view event, std::string payload) override { take(event, payload); }
  void emit_to(std::string_view, std::string_view event, std::string payload) override { take(event, payload); }
  bool reached(const std::string& probe) const {
    std::lock_guard lk(mu_);
    return probes_.contains(probe);
  }
  std::vector<Event> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  void take(std::string_view event, const std::string& payload) {
    if (!event.starts_with("sync://")) return;
    auto j = nlohmann::json::parse(payload, nullptr, false);
    if (!j.is_object()) return;
    auto p = j.find("payload");
    const nlohmann::json& body = p != j.end() && p->is_object() ? *p : j;
    const std::string type(event.substr(7));
    // Everything a connection delivered comes before its end.
    const std::optional<std::string> key = type == "disconnected" ? type : message_key(type, body);
    if (!key) return;
    std::lock_guard lk(mu_);
    events_.push_back({*key, Clock::now()});
    if (type == "agent_state") probes_.insert(text_field(body, "session_id"));
  }
  mutable std::mutex mu_;
  std::set<std::string> probes_;
  std::vector<Event> events_;
};

// The service's answers to the edits it reads. At once: an ack each. Faulty: an ack, a
// "conflict" or an "error" each, sent at once or held back; one held goes after later
// answers of its connection (out of order), at a release, or never (lost with the
// connection). It answers a subscription with a snapshot and pushes while told to. Every
// text carries a tag ("c<conn>.<n>") that names it in the web client's events.
class ServiceAnswers {
 public:
  enum class Verdict { ack, conflict, error };

  ServiceAnswers(const Mix& mix, std::uint64_t seed) : mix_(mix), rng_(seed) {}

  // Returns whether they are faulty now.
  bool toggle_faults() {
    std::lock_guard lk(mu_);
    return faulty_ = !faulty_;
  }
  void faults(bool on) {
    std::lock_guard lk(mu_);
    faulty_ = on;
  }
  void snapshots(bool on) {
    std::lock_guard lk(mu_);
    snapshots_ = on;
  }
  // Connections a snapshot was sent on so far.
  std::size_t snapshots_sent() const {
    std::lock_guard lk(mu_);
    return snapshot_conns_.size();
  }
  std::optional<std::size_t> last_snapshot_conn() const {
    std::lock_guard lk(mu_);
    if (snapshot_conns_.empty()) return std::nullopt;
    return snapshot_conns_.back();
  }
  // Whether any edit was answered otherwise than with an ack at once.
  bool any_fault() const {
    std::lock_guard lk(mu_);
    return any_fault_;
  }
  // The verdict on the edit of that request read on that connection; none: not answered.
  std::optional<Verdict> verdict(std::size_t conn, const std::string& request_id) const {
    std::lock_guard lk(mu_);
    auto it = verdicts_.find({conn, request_id});
    if (it == verdicts_.end()) return std::nullopt;
    return it->second;
  }
  // The held answers, each with its connection, shuffled; none are held afterwards.
  std::vector<std::pair<std::size_t, std::string>> take_held() {
    std::lock_guard lk(mu_);
    std::vector<std::pair<std::size_t, std::string>> out;
    for (auto& [conn, texts] : held_)
      for (std::string& t : texts) out.emplace_back(conn, std::move(t));
    held_.clear();
    for (std::size_t i = out.size(); i > 1; --i)
      std::swap(out[i - 1], out[static_cast<std::size_t>(rng_.between(0, static_cast<int>(i) - 1))]);
    return out;
  }
  std::vector<std::string> pushes(std::size_t conn, int n) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(push_locked(conn));
    return out;
  }

  std::vector<std::string> respond(std::size_t conn, const std::map<std::string, std::string>& head) {
    auto field = [&](const char* k) {
      auto it = head.find(k);
      return it == head.end() ? std::string() : it->second;
    };
    const std::string type = field("type");
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    if (type == "subscribe" && snapshots_) {
      snapshot_conns_.push_back(conn);
      out.push_back(R"({"type":"snapshot_start","game_name":")" + tag_locked(conn) +
                    R"(","protocol_version":1,"total_entries":2})");
      for (int i = 0; i < 2; ++i)
        out.push_back(R"({"type":"snapshot_entry","path":")" + tag_locked(conn) +
                      R"(.txt","size":1,"mtime":1.0,"content_hash":"x","is_binary":false})");
      out.push_back(R"({"type":"snapshot_complete"})");
      for (int i = rng_.between(1, 3); i > 0; --i) out.push_back(push_locked(conn));
      return out;
    }
    if (type != "put_file" && type != "delete_file") return out;
    Verdict v = Verdict::ack;
    bool held = false;
    if (faulty_) {
      const int r = rng_.between(1, 100);
      v = r <= mix_.conflict ? Verdict::conflict : r <= mix_.conflict + mix_.error ? Verdict::error : Verdict::ack;
      held = rng_.chance(mix_.held);
      any_fault_ = any_fault_ || held || v != Verdict::ack;
    }
    const std::string request_id = field("request_id");
    const std::string path = field("path");
    verdicts_[{conn, request_id}] = v;
    nlohmann::json m;
    switch (v) {
      case Verdict::ack:
        m = {{"type", "ack"}, {"request_id", request_id}, {"path", path}};
        if (type == "put_file") m["new_hash"] = tag_locked(conn);
        break;
      case Verdict::conflict:
        m = {{"type", "conflict"}, {"request_id", request_id}, {"path", path}, {"server_hash", tag_locked(conn)},
             {"server_size", 1}, {"server_mtime", 1.0}};
        break;
      case Verdict::error:
        m = {{"type", "error"}, {"request_id", request_id}, {"code", "rejected"}, {"message", tag_locked(conn)}};
        break;
    }
    std::vector<std::string>& mine = held_[conn];
    if (!held) out.push_back(m.dump());
    // Some answers held earlier go now, behind this one.
    for (auto it = mine.begin(); faulty_ && it != mine.end();) {
      if (rng_.chance(30)) {
        out.push_back(std::move(*it));
        it = mine.erase(it);
      } else {
        ++it;
      }
    }
    if (held) mine.push_back(m.dump());
    return out;
  }

 private:
  std::string tag_locked(std::size_t conn) { return "c" + std::to_string(conn) + "." + std::to_string(++tags_); }
  std::string push_locked(std::size_t conn) {
    return R"({"type":"agent_state","state":"idle","session_id":")" + tag_locked(conn) + "\"}";
  }

  const Mix& mix_;
  mutable std::mutex mu_;
  Rng rng_;
  bool faulty_ = false;
  bool snapshots_ = false;
  bool any_fault_ = false;
  int tags_ = 0;
  std::vector<std::size_t> snapshot_conns_;
  std::map<std::pair<std::size_t, std::string>, Verdict> verdicts_;
  std::map<std::size_t, std::vector<std::string>> held_;
};

// The edit number a put or deletion names; 0 for none.
int named_edit(std::string name) {
  if (const std::size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);
  if (name.size() < 2 || name[0] != 'e') return 0;
  int n = 0;
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9' || n > 100000000) return 0;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

// ---- one schedule ---------------------------------------------------------------------

class Trial {
 public:
  Trial(const Mix& mix, std::uint64_t seed, Schedule schedule)
      : mix_(mix),
        seed_(seed),
        sched_(std::move(schedule)),
        answers_(mix, mix64(seed ^ 0x5e41ce)),
        edits_(static_cast<std::size_t>(sched_.edits) + 1) {}
  ~Trial() {
    (void)side_.wait_idle(std::chrono::hours(1));
    slow_.close();
    quit();
    db_.reset();
  }
  Trial(const Trial&) = delete;
  Trial& operator=(const Trial&) = delete;

  // The report of a broken rule, of a final sync that did not finish, or of the search's
  // own failure; none when the schedule kept the order.
  // `show`: the report of a schedule that kept the order too.
  std::optional<std::string> run(bool show) {
    t0_ = Clock::now();
    service_.read_connections_in_order(true);
    service_.keep_payload_bytes(kKeptPayload);
    service_.keep_sent_texts(true);
    service_.answer(WsAnswers{.respond = [this](std::size_t conn, const std::map<std::string, std::string>& head) {
      return answers_.respond(conn, head);
    }});
    std::filesystem::create_directories(dir_.path() / "mirror");
    open_run();
    for (const Action& a : sched_.actions) {
      if (fault_ || stall_ || !broken_.empty()) break;
      act(a);
    }
    if (!fault_ && !stall_ && broken_.empty()) {
      final_sync();
      if (!fault_ && !stall_) broken_ = check(true);
    }
    if (!side_.wait_idle(60s)) stall_ = "a start or stop did not return within 60 s";
    if (fault_) return report("The search itself failed (this is not a break of the edit order)", {*fault_}, true);
    if (stall_) {
      // What went out before the stall keeps the order too.
      std::vector<std::string> why{*stall_};
      for (std::string& b : check(false)) why.push_back("and so far: " + std::move(b));
      return report("A call of the program or a final sync did not finish", why, true);
    }
    if (broken_.empty()) {
      if (show) std::cout << report("The edit order held", {}, true) << std::endl;
      return std::nullopt;
    }
    return report("The edit order broke", broken_, true);
  }

  // What has happened so far, for a trial that seems stuck (from another thread).
  std::string dump() {
    return report("The schedule has not ended after " + std::to_string(kStallReport.count()) + " s", {}, false);
  }

 private:
  enum class End { running, quit, kill };
  struct Run {
    int gen = 0;
    std::string target;  // of its connections
    End end = End::running;
    // The insert triggers in force at its end; at a kill also one lifted just before.
    std::vector<Rows> refusing;
    std::vector<int> earlier;  // the edits its database held rows of when it opened
    // Its disk was full at its end, or freed only just before a kill: since then.
    std::optional<Clock::time_point> full_from;
  };
  struct Edit {
    int path = 0;
    bool erase = false;
    std::size_t run = 0;
    bool made = false;
    bool ok = false;
    std::string error;
    Clock::time_point answered;
  };

  // ---- the run of the program

  std::filesystem::path data_home(int gen) const { return dir_.path() / ("g" + std::to_string(gen)); }
  std::filesystem::path db_file(int gen) const { return data_home(gen) / "Velmor" / "sync" / "state.db"; }
  std::string target() const { return runs_.back().target; }
  static Clock::duration accepted_again() { return rt::scaled(kHeldRetry) * kAcceptedAgainIntervals; }

  void open_run() {
    if (mix_.tmpfs && !mount(gen_)) return;
    {
      testing::ScopedEnv data("XDG_DATA_HOME", data_home(gen_).c_str());
      auto opened = store::open_state_store();
      if (!opened.ok()) return fail("cannot open the state store: " + opened.error());
      store_ = *opened;
    }
    mgr_ = new_sync_manager(store_);
    runtime_.emplace(rt::Runtime::Options{.workers = 4, .blocking_threads = 2});
    db_.emplace(db_file(gen_));
    if (db_->open_error()) return fail(*db_->open_error());
    slow_.open(db_file(gen_));
    const auto names = db_->outbox_names();
    if (!names) return fail("cannot read the outbox of g" + std::to_string(gen_));
    Run& run = runs_.emplace_back();
    run.gen = gen_;
    run.target = "/sync?g=" + std::to_string(gen_) + "&r=" + std::to_string(runs_.size() - 1);
    for (const std::string& name : *names)
      if (const int n = named_edit(name); n > 0 && n <= sched_.edits) run.earlier.push_back(n);
    note("run " + std::to_string(runs_.size() - 1) + " opens the state database g" + std::to_string(gen_) + " with " +
         std::to_string(names->size()) + " outbox row(s)");
  }
  // Each run's data home on a small tmpfs of its own.
  bool mount(int gen) {
    if (tmpfs_.contains(gen)) return true;
    auto t = std::make_unique<testing::SmallTmpfs>(data_home(gen), kTmpfsBytes);
    if (!t->mounted()) {
      fail("cannot mount a small tmpfs at " + data_home(gen).string() + " (it needs root)");
      return false;
    }
    tmpfs_.emplace(gen, std::move(t));
    return true;
  }
  std::filesystem::path filler() const { return data_home(gen_) / "filler"; }

  // As the program's entry ends: the runtime first (the session tasks keep what they
  // hold), then the manager, then the store.
  void quit() {
    runtime_.reset();
    mgr_.reset();
    store_.reset();
  }
  template <class T>
  T run(rt::Task<T> t) {
    return runtime_->block_on(std::move(t));
  }
  Status start() {
    return run(start_session(*mgr_, sink_, kGame, "Game", dir_.path() / "mirror", known_, service_.ws_url(target()),
                             mirror::EngineKind::Godot));
  }
  static std::string outcome(const Status& s) { return s.ok() ? "ok" : s.error(); }

  // ---- actions

  void act(const Action& a) {
    switch (a.op) {
      case Op::put:
      case Op::erase:
        edit(a.edit, a.path, a.op == Op::erase, true, a.big);
        break;
      case Op::burst:
        burst(a);
        break;
      case Op::wait:
        note("wait " + std::to_string(a.ms) + " ms");
        std::this_thread::sleep_for(std::chrono::milliseconds(a.ms));
        break;
      case Op::start:
      case Op::stop:
        side(a.op == Op::start, a.ms);
        break;
      case Op::drop:
        drop();
        break;
      case Op::sync_point:
        sync_point();
        break;
      case Op::check:
        note("check: a final sync, then the rules over everything so far");
        final_sync();
        if (!stall_ && !fault_) broken_ = check(true);
        break;
      case Op::stop_reading:
        if (service_.connections() == 0) {
          note("the service would stop reading: no connection yet");
        } else {
          const std::size_t c = service_.connections() - 1;
          service_.pause_reading(c, true);
          paused_.insert(c);
          note("the service stops reading conn " + std::to_string(c));
        }
        break;
      case Op::read_again:
        read_again();
        break;
      case Op::refuse_connects:
        for (int i = 0; i < a.count; ++i) service_.refuse_next(503);
        note("the service refuses the next " + std::to_string(a.count) + " upgrade(s)");
        break;
      case Op::refuse_inserts:
        refuse(true, a.rows);
        break;
      case Op::refuse_deletes:
        refuse(false, a.rows);
        break;
      case Op::lift:
        lift();
        break;
      case Op::slow_store:
        if (auto e = slow_.hold(std::chrono::milliseconds(a.ms))) return fail(*e);
        note("another connection holds the store's write lock for " + std::to_string(a.ms) + " ms");
        break;
      case Op::quit:
        quit_and_restart();
        break;
      case Op::kill:
        kill_and_restart(false);
        break;
      case Op::kill_unread:
        kill_and_restart(true);
        break;
      case Op::answers:
        note(answers_.toggle_faults() ? "the service's answers turn faulty: out of order, held back, refusing"
                                      : "the service acks each edit at once again");
        break;
      case Op::release:
        release();
        break;
      case Op::push:
        if (service_.connections() == 0) return note("the service would push: no connection yet");
        push(service_.connections() - 1, 2);
        break;
      case Op::slow_reading:
        if (service_.connections() == 0) {
          note("the service would read slowly: no connection yet");
        } else {
          const std::size_t c = service_.connections() - 1;
          service_.slow_reading(c, static_cast<std::size_t>(a.big));
          slowed_.insert(c);
          note("the service reads conn " + std::to_string(c) + " at " + std::to_string(a.big) + " bytes a second");
        }
        break;
      case Op::fill:
        fill(a.big);
        break;
      case Op::free_disk:
        free_disk();
        break;
      case Op::accept_then_kill:
        accept_then_kill();
        break;
      case Op::lock_start:
        lock_start(a);
        break;
    }
  }

  // push_local_edit or delete_local_file of `path`.
  void edit(int n, int path, bool erase, bool noted, int big = 0) {
    Edit& e = edits_[static_cast<std::size_t>(n)];
    e.path = path;
    e.erase = erase;
    e.run = runs_.size() - 1;
    e.made = true;
    const std::string name = edit_name(n);
    std::string content = name;
    if (big > 0) content.append(":").append(static_cast<std::size_t>(big), 'x');
    ClientMessage m = erase ? ClientMessage{DeleteFile{"web-" + name, kPaths[path], name}}
                            : ClientMessage{PutFile{"web-" + name, kPaths[path], std::move(content), Encoding::Utf8,
                                                    std::nullopt}};
    const Status s = run(mgr_->send_or_enqueue(kGame, std::move(m)));
    e.answered = Clock::now();
    e.ok = s.ok();
    if (!e.ok) e.error = s.error();
    if (noted || !e.ok)
      note(name + (erase ? " delete " : " put ") + kPaths[path] +
           (big > 0 ? " (" + std::to_string(big >> 10) + " KiB)" : std::string()) + ": " +
           (e.ok ? "ok" : "refused: " + e.error));
  }

  void burst(const Action& a) {
    if (!side_.wait_idle(60s)) return stall("a start or stop did not return within 60 s");
    if (a.snapshot) snapshots();
    note("stop before a burst: " + outcome(run(mgr_->stop_session(kGame))));
    for (int i = 0; i < a.count; ++i) edit(a.edit + i, a.burst[static_cast<std::size_t>(i)].first,
                                          a.burst[static_cast<std::size_t>(i)].second, false);
    note("burst " + edit_name(a.edit) + ".." + edit_name(a.edit + a.count - 1) + " made with sync stopped");
    note("start after the burst: " + outcome(start()));
  }

  // start_session or stop_session on the second thread, `ms` from now, while this one goes on.
  void side(bool start_it, int ms) {
    note(std::string(start_it ? "start" : "stop") + " on the second thread in " + std::to_string(ms) + " ms");
    side_.post([this, start_it, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      const auto begun = Clock::now();
      const Status s = start_it ? start() : run(mgr_->stop_session(kGame));
      ++sessions_changed_;
      note("  (second thread) " + std::string(start_it ? "start" : "stop") + " begun at " + stamp(begun) + ": " +
           outcome(s));
    });
  }

  // The connection the marker came on, once it has. With `changed`: gives up once the
  // second thread has started or stopped a session since it read `changed` (the marker may
  // have gone with the queue it was in).
  std::optional<std::size_t> wait_marker(const std::string& id, std::chrono::milliseconds limit,
                                         std::optional<int> changed = std::nullopt) {
    std::optional<std::size_t> on;
    (void)service_.wait_until(
        [&] {
          if (changed && sessions_changed_ != *changed) return true;
          for (std::size_t c = 0; c < service_.connections(); ++c) {
            std::size_t& from = scanned_[c];
            if (service_.frame_count(c) <= from) continue;
            const std::vector<WsFrame> frames = service_.received(c);
            for (; from < frames.size(); ++from) {
              if (frames[from].op != WsOp::Text) continue;
              auto j = nlohmann::json::parse(frames[from].payload, nullptr, false);
              if (j.is_object() && text_field(j, "type") == "get_file") markers_seen_[text_field(j, "request_id")] = c;
            }
          }
          auto it = markers_seen_.find(id);
          if (it != markers_seen_.end()) on = it->second;
          return on.has_value();
        },
        limit);
    return on;
  }

  // A drop that loses nothing sent: once a marker queued behind everything sent so far has
  // been read, the connection it came on goes, with a reset, so that a send after it fails
  // (and is kept for the next connection) instead of being lost as if it had gone out.
  void drop() {
    read_again();
    const std::string id = "mark-" + std::to_string(++markers_);
    const int changed = sessions_changed_;
    const Status sent = run(mgr_->send_to_session(kGame, GetFile{id, "marker"}));
    if (!sent.ok()) return note("drop skipped: " + sent.error());
    const auto conn = wait_marker(id, kDropMarkerWait, changed);
    if (!conn) return note("drop skipped: " + id + " not read (yet, or before the session changed)");
    service_.reset(*conn);
    note("the service drops conn " + std::to_string(*conn) + " after reading " + id);
  }

  void sync_point() {
    const std::string id = "mark-" + std::to_string(++markers_);
    const int changed = sessions_changed_;
    const Status sent = run(mgr_->send_to_session(kGame, GetFile{id, "marker"}));
    if (!sent.ok()) return note("sync point skipped: " + sent.error());
    const auto conn = wait_marker(id, kSyncPointWait, changed);
    note(conn ? "sync point: " + id + " read on conn " + std::to_string(*conn)
              : "sync point: " + id + " not read (in 5 s, or before the session changed)");
  }

  void read_again() {
    if (paused_.empty() && slowed_.empty()) return;
    for (std::size_t c : paused_) service_.pause_reading(c, false);
    for (std::size_t c : slowed_) service_.slow_reading(c, 0);
    paused_.clear();
    slowed_.clear();
    note("the service reads again");
  }

  void snapshots() {
    answers_.snapshots(true);
    note("the service answers each subscription with a snapshot and pushes from now on");
  }

  void push(std::size_t conn, int n) {
    for (std::string& t : answers_.pushes(conn, n)) service_.send_text(conn, std::move(t));
    note("the service pushes " + std::to_string(n) + " agent state(s) on conn " + std::to_string(conn));
  }

  void release() {
    auto held = answers_.take_held();
    for (auto& [conn, text] : held) service_.send_text(conn, std::move(text));
    note("the service sends the " + std::to_string(held.size()) + " answer(s) it held, out of order");
  }

  // The disk of the state database fills, but for `kib` KiB.
  void fill(int kib) {
    if (!mix_.tmpfs) return;
    struct statvfs fs {};
    // The run writes beside it: what was free a moment ago may be gone, so measure again.
    for (int tries = 0;; ++tries) {
      if (::statvfs(data_home(gen_).c_str(), &fs) != 0) return fail("statvfs of the tmpfs failed");
      const auto free = static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
      const std::int64_t take = free - std::int64_t{kib} * 1024;
      if (take <= 0) break;
      const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd < 0) return fail("cannot open the filler on the tmpfs");
      struct stat st {};
      (void)::fstat(fd, &st);
      const int rc = ::posix_fallocate(fd, st.st_size, take);
      ::close(fd);
      if (rc == 0) break;
      if (rc != ENOSPC || tries == 4) return fail("cannot fill the tmpfs: " + std::string(std::strerror(rc)));
    }
    if (!full_since_) full_since_ = Clock::now();
    note("the state database's disk fills up but for " + std::to_string(kib) + " KiB");
  }
  void free_disk() {
    if (!mix_.tmpfs || !full_since_) return;
    std::error_code ec;
    std::filesystem::remove(filler(), ec);
    freed_ = {*full_since_, Clock::now()};
    full_since_.reset();
    note("the state database's disk is freed");
  }

  void refuse(bool inserts, const Rows& rows) {
    const std::string name = inserts ? "refuse_insert" : "refuse_delete";
    const std::string sql = "DROP TRIGGER IF EXISTS " + name + "; CREATE TRIGGER " + name + " BEFORE " +
                            (inserts ? "INSERT" : "DELETE") + " ON outbox WHEN " +
                            condition(rows, inserts ? "NEW" : "OLD") + " BEGIN SELECT RAISE(ABORT, '" +
                            std::string(kFull) + "'); END;";
    if (auto e = db_->exec(sql)) return fail(*e);
    (inserts ? refusing_inserts_ : refusing_deletes_) = rows;
    note(std::string("the store refuses ") + (inserts ? "to insert " : "to delete ") + describe(rows));
  }

  void lift() {
    if (auto e = db_->exec("DROP TRIGGER IF EXISTS refuse_insert; DROP TRIGGER IF EXISTS refuse_delete;"))
      return fail(*e);
    if (refusing_inserts_) lifted_ = {*refusing_inserts_, Clock::now()};
    refusing_inserts_.reset();
    refusing_deletes_.reset();
    note("the store takes every write again");
  }

  void end_run(End how) {
    Run& run = runs_.back();
    run.end = how;
    if (refusing_inserts_) run.refusing.push_back(*refusing_inserts_);
    // An edit held in memory is tried again only every so often: one accepted again just
    // before a kill may not have been written yet.
    if (how == End::kill && lifted_ && Clock::now() - lifted_->second < accepted_again())
      run.refusing.push_back(lifted_->first);
    if (full_since_) {
      run.full_from = full_since_;
    } else if (how == End::kill && freed_ && Clock::now() - freed_->second < accepted_again()) {
      run.full_from = freed_->first;
    }
  }
  // The next run starts with room, once this one is over.
  void room_for_the_next_run() {
    free_disk();
    freed_.reset();
  }

  void quit_and_restart() {
    if (!side_.wait_idle(60s)) return stall("a start or stop did not return within 60 s");
    note("quit");
    end_run(End::quit);
    quit();
    room_for_the_next_run();
    if (auto e = slow_.wait_released()) return fail(*e);
    open_run();
  }

  // The database as it is at this moment goes to the next run; this run goes on for a
  // while but nothing it does from now on reaches the service or that database. While the
  // copy is taken the database is held read-locked, so that it cannot change between the
  // cut and the copy.
  // `unread`: what waits unread in the service's sockets is never read.
  void kill_and_restart(bool unread) {
    note(unread ? "kill: the database is copied and the run cut off; the service never reads what waited"
                : "kill: the database is copied and the run cut off from the service");
    if (mix_.tmpfs && !mount(gen_ + 1)) return;
    if (auto e = db_->exec("BEGIN; SELECT count(*) FROM outbox;")) return fail(*e);
    end_run(End::kill);
    if (unread)
      service_.cut_off(target());
    else
      service_.sever(target());
    std::error_code ec;
    std::filesystem::create_directories(db_file(gen_ + 1).parent_path(), ec);
    const std::optional<std::string> copied = db_->backup_to(db_file(gen_ + 1));
    if (auto e = db_->exec("COMMIT")) return fail(*e);
    if (copied) return fail(*copied);
    if (!side_.wait_idle(60s)) return stall("a start or stop did not return within 60 s");
    read_again();
    quit();
    slow_.close();
    room_for_the_next_run();
    ++gen_;
    open_run();
  }

  // The store takes every write again, then stays untouched for a few held-edit retry
  // intervals (no edit, stop or start), then a kill: what it held must have been written.
  void accept_then_kill() {
    if (!side_.wait_idle(60s)) return stall("a start or stop did not return within 60 s");
    // Another connection's lock would hold the retried write past the kill.
    if (auto e = slow_.wait_released()) return fail(*e);
    lift();
    if (fault_) return;
    const auto at = Clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(accepted_again()).count();
    note("a kill in " + std::to_string(ms) + " ms (" + std::to_string(kAcceptedAgainIntervals) +
         " held-edit retry intervals)");
    std::this_thread::sleep_until(at + accepted_again());
    kill_and_restart(false);
  }

  // Another program holds the database exclusively over a start with rows of earlier runs,
  // until the replay's read has waited out the store's busy timeout and failed.
  void lock_start(const Action& a) {
    auto refused_reads = [&] {
      std::size_t n = 0;
      for (const auto& l : cap_.lines()) n += l.message.find("drain_outbox failed") != std::string::npos;
      return n;
    };
    const std::size_t before = refused_reads();
    if (auto e = slow_.lock_exclusive()) return fail(*e);
    note("another connection holds the database exclusively (" + std::to_string(runs_.back().earlier.size()) +
         " earlier row(s))");
    const std::size_t snapshots_before = answers_.snapshots_sent();
    if (a.snapshot) snapshots();
    side(true, 0);
    const auto at = Clock::now();
    if (a.snapshot && service_.wait_until([&] { return answers_.snapshots_sent() > snapshots_before; }, 5s)) {
      // While the replay waits for its read, the service goes on.
      const std::size_t conn = *answers_.last_snapshot_conn();
      if (a.count > 0) push(conn, a.count);
      if (a.ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(a.ms));
        service_.reset(conn);
        note("the service drops conn " + std::to_string(conn) + " during the replay");
      }
    }
    const bool refused = service_.wait_until([&] { return refused_reads() > before; }, kRefusedReadWait);
    note(refused ? "the replay's read was refused after " + stamp_since(at)
                 : "the replay's read was not refused within 30 s");
    if (auto e = slow_.wait_released()) return fail(*e);
    note("the other connection lets the database go");
  }

  // ---- the final sync

  void final_sync() {
    if (!side_.wait_idle(60s)) return stall("a start or stop did not return within 60 s");
    if (auto e = slow_.wait_released()) return fail(*e);
    free_disk();
    lift();
    if (fault_) return;
    read_again();
    answers_.faults(false);
    answers_.snapshots(false);
    release();
    service_.forget_script();
    std::size_t from = service_.connections();
    note("final sync: start: " + outcome(start()));
    for (int round = 0;; ++round) {
      if (!wait_live(from, round == 0 ? "the final sync's start" : "a drop in the final sync")) return;
      const std::string id = "mark-" + std::to_string(++markers_);
      const Status sent = run(mgr_->send_to_session(kGame, GetFile{id, "marker"}));
      if (!sent.ok()) return stall("the marker after the last edit was refused: " + sent.error());
      const auto conn = wait_marker(id, kMarkerWait);
      if (!conn) return stall("the marker after the last edit was not received within 30 s");
      auto rows_gone = [&](std::chrono::milliseconds limit) {
        return service_.wait_until([&] { return db_->outbox_rows() == 0; }, limit);
      };
      if (rows_gone(300ms)) return note("final sync: " + id + " read on conn " + std::to_string(*conn) +
                                        ", the outbox empty");
      if (round == 8) {
        if (rows_gone(5s)) return;
        return stall("the outbox still holds " + std::to_string(db_->outbox_rows().value_or(-1)) + " rows after " +
                     std::to_string(round + 1) + " connections of the final sync");
      }
      // Rows past a replay's batch go on the next connection: this one has sent all it had.
      service_.reset(*conn);
      note("final sync: " + id + " read on conn " + std::to_string(*conn) + ", " +
           std::to_string(db_->outbox_rows().value_or(-1)) + " rows left: the service drops it");
      // A marker taken by the dropped connection's last send would be lost with it.
      if (!service_.wait_until([&] { return service_.connections() > *conn + 1; }, kMarkerWait))
        return stall("no new connection within 30 s of a drop in the final sync");
      from = *conn + 1;
    }
  }

  // The session reads what the service sends and keeps its connection alive, whatever its
  // replay does: a probe the service sends once the subscription came reaches the web
  // client, and keep-alive Pings come. Until then nothing of the test may wake the session.
  // The connection that did so; none (a stall) when none did in time.
  std::optional<std::size_t> wait_live(std::size_t from, const std::string& since) {
    struct Seen {
      std::size_t scanned = 0;
      bool subscribed = false;
      std::string probe;
      std::size_t pings = 0;
    };
    std::map<std::size_t, Seen> conns;
    std::optional<std::size_t> live;
    const auto limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(rt::scaled(KEEPALIVE_INTERVAL) * kLivePeriods);
    const auto at = Clock::now();
    (void)service_.wait_until(
        [&] {
          for (std::size_t c = from; c < service_.connections(); ++c) {
            Seen& s = conns[c];
            if (service_.frame_count(c) > s.scanned) {
              const std::vector<WsFrame> frames = service_.received(c);
              for (; s.scanned < frames.size(); ++s.scanned) {
                const WsFrame& f = frames[s.scanned];
                if (f.op == WsOp::Ping) ++s.pings;
                if (f.op == WsOp::Text && !s.subscribed)
                  s.subscribed = text_field(nlohmann::json::parse(f.payload, nullptr, false), "type") == "subscribe";
              }
            }
            if (s.subscribed && s.probe.empty()) {
              s.probe = "probe-" + std::to_string(++probes_);
              service_.send_text(c, R"({"type":"agent_state","state":"idle","session_id":")" + s.probe + "\"}");
            }
            if (!s.probe.empty() && s.pings >= kLivePings && sink_.reached(s.probe)) live = c;
            if (live) return true;
          }
          return false;
        },
        limit);
    if (live) {
      note("live on conn " + std::to_string(*live) + " after " + stamp_since(at) + ": the service's " +
           conns[*live].probe + " dispatched, " + std::to_string(conns[*live].pings) + " Pings came");
      return live;
    }
    std::string seen;
    for (const auto& [c, s] : conns) {
      seen += "; conn " + std::to_string(c) + (s.subscribed ? " subscribed, its " + s.probe : " not subscribed") +
              (s.probe.empty() ? "" : sink_.reached(s.probe) ? " dispatched" : " not dispatched") + ", " +
              std::to_string(s.pings) + " Ping(s)";
    }
    stall("the session did not go live within " + std::to_string(limit.count()) + " ms of " + since +
          " (the service's probe dispatched to the web client and " + std::to_string(kLivePings) +
          " keep-alive Pings)" + (conns.empty() ? "; no connection" : seen));
    return std::nullopt;
  }

  // ---- the rules

  // Accepted edits that may be missing: in a run that ended with a kill or a quit while
  // the store refused some of them (a trigger, or a full disk: those answered since it
  // filled), the first such and every later one of that run (they wait behind it).
  std::set<int> excused() const {
    std::set<int> out;
    for (std::size_t r = 0; r < runs_.size(); ++r) {
      const Run& run = runs_[r];
      if (run.end == End::running || (run.refusing.empty() && !run.full_from)) continue;
      int first = 0;
      for (int n = 1; n <= sched_.edits && !first; ++n) {
        const Edit& e = edits_[static_cast<std::size_t>(n)];
        if (!e.made || !e.ok || e.run != r) continue;
        if (run.full_from && e.answered >= *run.full_from) first = n;
        for (const Rows& rows : run.refusing)
          if (!first && refuses(rows, n)) first = n;
      }
      for (int n = first; first && n <= sched_.edits; ++n) {
        const Edit& e = edits_[static_cast<std::size_t>(n)];
        if (e.made && e.ok && e.run == r) out.insert(n);
      }
    }
    return out;
  }
  bool refuses(const Rows& rows, int n) const {
    switch (rows.kind) {
      case Rows::Kind::all:
        return true;
      case Rows::Kind::path:
        return edits_[static_cast<std::size_t>(n)].path == rows.path;
      case Rows::Kind::edit:
        return rows.edit == n;
    }
    return false;
  }

  std::string where(const Received& r) const {
    return "conn " + std::to_string(r.conn) + " #" + std::to_string(r.index) + " at " + stamp(r.at) + " as " +
           r.request_id;
  }
  std::string what(int n) const {
    const Edit& e = edits_[static_cast<std::size_t>(n)];
    return edit_name(n) + " (" + (e.erase ? "delete " : "put ") + kPaths[e.path] + ")";
  }

  // `complete`: after a final sync; else only the rules that what went out so far keeps.
  std::vector<std::string> check(bool complete) {
    const std::vector<Received> got = texts(service_);
    std::vector<std::string> target(service_.connections());
    for (std::size_t c = 0; c < target.size(); ++c) target[c] = service_.target(c);
    const std::set<int> may_miss = excused();
    std::vector<std::string> broken;
    // Receipts of each accepted edit, by position in `got`.
    std::vector<std::vector<std::size_t>> at(edits_.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const Received& r = got[i];
      if (r.type != "put_file" && r.type != "delete_file") continue;
      const int n = named_edit(r.name);
      if (n <= 0 || n > sched_.edits || !edits_[static_cast<std::size_t>(n)].made) {
        broken.push_back("every edit received is one the schedule made: " + r.type + " " + r.path + " '" + r.name +
                         "' on " + where(r));
        continue;
      }
      const Edit& e = edits_[static_cast<std::size_t>(n)];
      if (!e.ok) continue;  // answered with an error: not in the accepted order
      if (r.path != kPaths[e.path] || (r.type == "delete_file") != e.erase)
        broken.push_back("every edit received is one the schedule made: " + r.type + " " + r.path + " names " +
                         what(n) + " on " + where(r));
      at[static_cast<std::size_t>(n)].push_back(i);
    }
    auto required = [&](int n) {
      const Edit& e = edits_[static_cast<std::size_t>(n)];
      return e.made && e.ok && (!may_miss.contains(n) || !at[static_cast<std::size_t>(n)].empty());
    };

    // The first edit of a run that goes out comes after every row of earlier runs it found.
    for (std::size_t r = 0; r < runs_.size(); ++r) {
      const Run& run = runs_[r];
      auto on_run = [&](std::size_t i) {
        return got[i].conn < target.size() && target[got[i].conn] == run.target &&
               (got[i].type == "put_file" || got[i].type == "delete_file");
      };
      for (std::size_t i = 0; i < got.size(); ++i) {
        const int n = named_edit(got[i].name);
        if (!on_run(i) || n <= 0 || n > sched_.edits) continue;
        const Edit& e = edits_[static_cast<std::size_t>(n)];
        if (!e.made || !e.ok || e.run != r) continue;
        for (int w : run.earlier) {
          if (!edits_[static_cast<std::size_t>(w)].ok) continue;
          bool before = false;
          for (std::size_t k = 0; k < i && !before; ++k) before = on_run(k) && named_edit(got[k].name) == w;
          if (before) continue;
          broken.push_back("a run's edits go out after the earlier runs' rows it found: " + what(n) + " of run " +
                           std::to_string(r) + " came on " + where(got[i]) + " before " + what(w) +
                           ", whose row run " + std::to_string(r) + " found at its start");
          break;
        }
        break;
      }
    }
    superseded_rule(got, target, broken);
    delivery_rule(broken);
    if (!complete) return broken;

    for (int n = 1; n <= sched_.edits; ++n) {
      const Edit& e = edits_[static_cast<std::size_t>(n)];
      if (e.made && e.ok && !may_miss.contains(n) && at[static_cast<std::size_t>(n)].empty())
        broken.push_back("every accepted edit is received: " + what(n) + ", answered OK at " + stamp(e.answered) +
                         " in run " + std::to_string(e.run) + ", never came");
    }

    // The service applied what it acked (or did not answer), in the order it read them.
    auto applied = [&](std::size_t i) {
      const auto v = answers_.verdict(got[i].conn, got[i].request_id);
      return !v || *v == ServiceAnswers::Verdict::ack;
    };
    auto refused = [&](int n) {
      const auto& mine = at[static_cast<std::size_t>(n)];
      return !mine.empty() && std::none_of(mine.begin(), mine.end(), applied);
    };
    for (int p = 0; p < sched_.paths; ++p) {
      int newest = 0;
      for (int n = 1; n <= sched_.edits; ++n)
        if (required(n) && !refused(n) && edits_[static_cast<std::size_t>(n)].path == p) newest = n;
      if (!newest) continue;
      std::optional<std::size_t> last;
      for (int n = 1; n <= sched_.edits; ++n)
        if (edits_[static_cast<std::size_t>(n)].path == p)
          for (std::size_t i : at[static_cast<std::size_t>(n)])
            if (applied(i)) last = std::max(last.value_or(0), i);
      if (!last) continue;  // never came: said above
      const int got_last = named_edit(got[*last].name);
      if (got_last != newest)
        broken.push_back(std::string("the last edit the service applied of a path is its newest accepted one it did "
                                     "not refuse: ") +
                         kPaths[p] + " ended with " + what(got_last) + " on " + where(got[*last]) +
                         ", but its newest is " + what(newest));
    }

    // Once answers come out of order, are held or lost, or refuse, an edit sent again need
    // not bring along newer ones the service answered.
    if (answers_.any_fault()) return broken;
    for (int n = 1; n <= sched_.edits; ++n) {
      const auto& mine = at[static_cast<std::size_t>(n)];
      for (std::size_t k = 1; k < mine.size(); ++k) {
        for (int newer = n + 1; newer <= sched_.edits; ++newer) {
          if (!required(newer) || edits_[static_cast<std::size_t>(newer)].path != edits_[static_cast<std::size_t>(n)].path)
            continue;
          const auto& theirs = at[static_cast<std::size_t>(newer)];
          if (!theirs.empty() && theirs.back() > mine[k]) continue;
          std::string seen = theirs.empty() ? "never received" : "last received on " + where(got[theirs.back()]);
          broken.push_back("an edit received again is followed by every newer accepted edit of its path: " + what(n) +
                           " came again on " + where(got[mine[k]]) + ", and newer " + what(newer) +
                           " did not come after it (" + seen + ")");
          break;
        }
      }
    }
    return broken;
  }

  // No edit goes out on a connection asked for after the web client got the service's ack
  // of a newer edit of its path, in the same run (a run that started later cannot know of
  // that ack). A frame is read long after it was sent when the service reads an older
  // connection first: the request is what bounds the send.
  void superseded_rule(const std::vector<Received>& got, const std::vector<std::string>& target,
                       std::vector<std::string>& broken) const {
    std::map<std::string, std::size_t> run_of;
    for (std::size_t r = 0; r < runs_.size(); ++r) run_of[runs_[r].target] = r;
    auto run_at = [&](std::size_t conn) {
      auto it = conn < target.size() ? run_of.find(target[conn]) : run_of.end();
      return it == run_of.end() ? SIZE_MAX : it->second;
    };
    // When the web client got each ack: by the key of the ack the service sent.
    std::map<std::string, Clock::time_point> acked_at;
    for (const WebClient::Event& e : sink_.events())
      if (e.key.starts_with("ack ") && !acked_at.contains(e.key)) acked_at[e.key] = e.at;
    // Receipts by connection and request.
    std::map<std::pair<std::size_t, std::string>, std::size_t> receipt;
    for (std::size_t i = 0; i < got.size(); ++i)
      if (named_edit(got[i].name) > 0) receipt[{got[i].conn, got[i].request_id}] = i;
    struct Acked {
      int edit;
      std::size_t run;
      std::size_t conn;
      Clock::time_point at;
    };
    std::vector<Acked> acks;
    for (std::size_t c = 0; c < target.size(); ++c) {
      for (const std::string& text : service_.sent_texts(c)) {
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_object() || text_field(j, "type") != "ack") continue;
        const auto key = message_key("ack", j);
        auto seen = acked_at.find(*key);
        auto r = receipt.find({c, text_field(j, "request_id")});
        if (seen == acked_at.end() || r == receipt.end()) continue;
        acks.push_back({named_edit(got[r->second].name), run_at(c), c, seen->second});
      }
    }
    for (const Received& r : got) {
      const int n = named_edit(r.name);
      if (n <= 0 || n > sched_.edits || !edits_[static_cast<std::size_t>(n)].ok) continue;
      const Clock::time_point requested = service_.requested_at(r.conn);
      for (const Acked& a : acks) {
        if (a.edit <= n || a.edit > sched_.edits || a.run != run_at(r.conn) || a.at >= requested) continue;
        if (edits_[static_cast<std::size_t>(a.edit)].path != edits_[static_cast<std::size_t>(n)].path) continue;
        broken.push_back("no edit is sent after the service acked a newer edit of its path: " + what(n) + " came on " +
                         where(r) + ", asked for at " + stamp(requested) + ", after the web client got the ack of " +
                         what(a.edit) + " (sent on conn " + std::to_string(a.conn) + ") at " + stamp(a.at));
        break;
      }
    }
  }

  // What reached the web client from each connection is a start of what the service sent on
  // it, in that order. Each event is matched to the connection whose next message it is
  // (a deletion's ack has no tag: first the connection of the last match, then the newest
  // of those whose end has not reached the web client); one that is no connection's next
  // skipped or overtook what came before it.
  void delivery_rule(std::vector<std::string>& broken) const {
    std::vector<std::vector<std::string>> sent(service_.connections());
    for (std::size_t c = 0; c < sent.size(); ++c)
      for (const std::string& text : service_.sent_texts(c)) {
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_object()) continue;
        if (auto key = message_key(text_field(j, "type"), j)) sent[c].push_back(*key);
      }
    std::vector<std::size_t> next(sent.size(), 0);
    std::vector<bool> ended(sent.size(), false);
    std::optional<std::size_t> current;
    auto is_next = [&](std::size_t c, const std::string& key) {
      return next[c] < sent[c].size() && sent[c][next[c]] == key;
    };
    for (const WebClient::Event& e : sink_.events()) {
      if (e.key == "disconnected") {
        if (current && *current < ended.size()) ended[*current] = true;
        current.reset();
        continue;
      }
      std::optional<std::size_t> from;
      if (current && *current < sent.size() && is_next(*current, e.key)) from = current;
      for (std::size_t c = sent.size(); c > 0 && !from; --c)
        if (!ended[c - 1] && is_next(c - 1, e.key)) from = c - 1;
      for (std::size_t c = sent.size(); c > 0 && !from; --c)
        if (is_next(c - 1, e.key)) from = c - 1;
      if (from) {
        ++next[*from];
        current = *from;
        continue;
      }
      for (std::size_t c = 0; c < sent.size(); ++c) {
        auto later = std::find(sent[c].begin() + static_cast<std::ptrdiff_t>(next[c]), sent[c].end(), e.key);
        if (later == sent[c].end()) continue;
        broken.push_back("what reaches the web client from a connection comes in the order the service sent it: \"" +
                         e.key + "\" of conn " + std::to_string(c) + " reached it at " + stamp(e.at) +
                         " before \"" + sent[c][next[c]] + "\", which the service sent before it");
        return;
      }
    }
  }

  // ---- output

  std::string stamp(Clock::time_point t) const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "+%.1f ms", std::chrono::duration<double, std::milli>(t - t0_).count());
    return buf;
  }
  void note(const std::string& line) {
    const std::string at = stamp(Clock::now());
    std::lock_guard lk(log_mu_);
    log_.push_back(at + "  " + line);
  }
  void fail(const std::string& why) {
    if (!fault_) fault_ = why;
  }
  void stall(const std::string& why) {
    if (!stall_) stall_ = why;
  }

  // `ended`: the trial's own thread asks, so the edits can be read too.
  std::string report(const std::string& title, const std::vector<std::string>& rules, bool ended) {
    std::ostringstream out;
    out << title << " (case " << mix_.key << ": " << mix_.name << ")\n";
    out << "seed " << seed_ << ": VELMOR_ORDER_SEED=" << seed_ << " VELMOR_ORDER_CASE=" << mix_.key << "; "
        << sched_.paths << " paths, " << sched_.edits << " edits\n";
    out << "actions, in the order they ran:\n";
    {
      std::lock_guard lk(log_mu_);
      for (const std::string& l : log_) out << "  " << l << "\n";
    }
    out << "frames the service received, by connection (type path content-or-hash request_id):\n";
    const std::vector<Received> got = texts(service_);
    for (std::size_t c = 0; c < service_.connections(); ++c) {
      out << "  conn " << c << " (" << service_.target(c) << ")\n";
      for (const Received& r : got) {
        if (r.conn != c) continue;
        out << "    " << stamp(r.at) << "  " << r.type;
        if (!r.path.empty()) out << " " << r.path;
        if (!r.name.empty()) out << " " << r.name;
        out << " " << r.request_id << "\n";
      }
      std::string sent;
      for (const std::string& text : service_.sent_texts(c)) {
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (auto key = j.is_object() ? message_key(text_field(j, "type"), j) : std::nullopt) sent += " [" + *key + "]";
      }
      if (!sent.empty()) out << "    the service sent:" << sent << "\n";
    }
    const std::vector<WebClient::Event> events = sink_.events();
    out << "what reached the web client (last " << std::min<std::size_t>(events.size(), 80) << " of " << events.size()
        << "):\n";
    for (std::size_t i = events.size() > 80 ? events.size() - 80 : 0; i < events.size(); ++i)
      out << "  " << stamp(events[i].at) << "  " << events[i].key << "\n";
    if (!ended) return out.str();
    std::string refused;
    for (int n = 1; n <= sched_.edits; ++n) {
      const Edit& e = edits_[static_cast<std::size_t>(n)];
      if (e.made && !e.ok) refused += " " + edit_name(n);
    }
    if (!refused.empty()) out << "answered with an error (not accepted):" << refused << "\n";
    std::string may;
    for (int n : excused()) may += " " + edit_name(n);
    if (!may.empty()) out << "may be missing (the store refused their rows at a kill or quit):" << may << "\n";
    for (std::size_t r = 0; r < runs_.size(); ++r) {
      if (runs_[r].earlier.empty()) continue;
      out << "run " << r << " (" << runs_[r].target << ") found rows of earlier runs:";
      for (int n : runs_[r].earlier) out << " " << edit_name(n);
      out << "\n";
    }
    std::vector<std::string> warnings;
    for (const auto& l : cap_.lines())
      if (l.level <= log::Level::Warn && l.target.starts_with("velmor::sync")) warnings.push_back(l.message);
    if (!warnings.empty()) {
      out << "the program's warnings (last " << std::min<std::size_t>(warnings.size(), 30) << " of "
          << warnings.size() << "):\n";
      for (std::size_t i = warnings.size() > 30 ? warnings.size() - 30 : 0; i < warnings.size(); ++i)
        out << "  " << warnings[i] << "\n";
    }
    if (!rules.empty()) {
      out << (fault_ || stall_ ? "why:\n" : "rules broken:\n");
      for (std::size_t i = 0; i < rules.size() && i < 12; ++i) out << "  - " << rules[i] << "\n";
      if (rules.size() > 12) out << "  ... and " << rules.size() - 12 << " more\n";
    }
    return out.str();
  }

  std::string stamp_since(Clock::time_point t) const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f ms", std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    return buf;
  }

  const Mix& mix_;
  const std::uint64_t seed_;
  const Schedule sched_;
  Clock::time_point t0_ = Clock::now();

  log::Capture cap_;
  ScratchDir dir_;
  std::map<int, std::unique_ptr<testing::SmallTmpfs>> tmpfs_;  // by run's database copy
  ServiceAnswers answers_;  // outlives the service that calls it
  FakeSyncService service_;
  WebClient sink_;
  watcher::KnownHashesRef known_ = std::make_shared<watcher::KnownHashes>();

  int gen_ = 0;  // which copy of the database the run uses: a kill starts the next
  std::vector<Run> runs_;
  std::vector<Edit> edits_;  // by number
  std::optional<Rows> refusing_inserts_;
  std::optional<Rows> refusing_deletes_;
  std::optional<std::pair<Rows, Clock::time_point>> lifted_;  // the last insert refusal lifted
  int probes_ = 0;
  std::set<std::size_t> paused_;
  std::set<std::size_t> slowed_;
  std::optional<Clock::time_point> full_since_;  // the disk filled up then
  std::optional<std::pair<Clock::time_point, Clock::time_point>> freed_;  // the last fill, and when it was freed
  int markers_ = 0;
  std::atomic<int> sessions_changed_{0};  // starts and stops the second thread has done
  std::map<std::size_t, std::size_t> scanned_;
  std::map<std::string, std::size_t> markers_seen_;
  std::optional<std::string> fault_;
  std::optional<std::string> stall_;
  std::vector<std::string> broken_;
  std::mutex log_mu_;
  std::vector<std::string> log_;

  std::optional<Db> db_;
  SlowStore slow_;
  std::shared_ptr<store::StateStore> store_;
  std::shared_ptr<SyncManager> mgr_;
  std::optional<rt::Runtime> runtime_;
  // Last: its jobs use all of the above.
  SideThread side_;
};

// Prints a trial's state once it has run for too long, so that a stuck one says where.
class Watchdog {
 public:
  explicit Watchdog(std::function<std::string()> dump)
      : thread_([this, dump = std::move(dump)] {
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, kStallReport, [&] { return done_; })) std::cerr << dump() << std::flush;
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The cases take turns, one schedule each, until the budget is spent; a case that broke
// leaves its turns to the others. Each case reports how long its own schedules took.
TEST(EditOrderSearch, NoScheduleBreaksAGamesEditOrder) {
  rt::ScopedTimeScale scale{kTimeScale};
  const Knobs k = knobs_from_env();
  struct Case {
    const Mix* mix;
    std::uint64_t stream;
    std::size_t schedules = 0;
    double seconds = 0;
    bool broke = false;
  };
  std::vector<Case> cases;
  for (std::size_t i = 0; i < mixes().size(); ++i)
    if (std::string_view(mixes()[i].key).find(k.only) != std::string_view::npos) cases.push_back({&mixes()[i], mix64(i)});
  ASSERT_FALSE(cases.empty()) << "no case key contains VELMOR_ORDER_CASE=" << k.only;
  // A small tmpfs needs root: without one that case is left out, and says so.
  if (std::any_of(cases.begin(), cases.end(), [](const Case& c) { return c.mix->tmpfs; })) {
    testing::TempDir probe;
    if (!testing::SmallTmpfs(probe.path() / "m", 1u << 20).mounted()) {
      std::erase_if(cases, [](const Case& c) {
        if (c.mix->tmpfs) std::cout << "[edit order] case " << c.mix->key << " left out: no tmpfs mounts" << std::endl;
        return c.mix->tmpfs;
      });
      if (cases.empty()) GTEST_SKIP() << "every case chosen needs a small tmpfs, and none can be mounted";
    }
  }
  const std::uint64_t base = k.seed ? *k.seed : (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  std::cout << "[edit order] " << (k.seed ? "seed " : "base seed ") << base << ", " << k.seconds << " s over "
            << cases.size() << " case(s)" << std::endl;

  const auto begun = Clock::now();
  const auto budget = std::chrono::duration<double>(k.seconds);
  bool any_left = true;
  while (any_left && Clock::now() - begun < budget) {
    any_left = false;
    for (Case& c : cases) {
      if (c.broke || Clock::now() - begun >= budget) continue;
      any_left = true;
      const std::uint64_t seed = k.seed ? *k.seed : mix64(base ^ c.stream ^ c.schedules);
      const auto at = Clock::now();
      std::optional<std::string> broke;
      {
        Trial trial(*c.mix, seed, generate(*c.mix, seed));
        Watchdog watchdog([&] { return trial.dump(); });
        broke = trial.run(k.show);
      }
      ++c.schedules;
      c.seconds += std::chrono::duration<double>(Clock::now() - at).count();
      if (broke) {
        c.broke = true;
        ADD_FAILURE() << *broke;
      }
    }
  }
  for (const Case& c : cases) {
    std::cout << "[edit order] case " << c.mix->key << ": " << c.schedules << " schedule(s), " << c.seconds << " s"
              << (c.broke ? ", the last one broke" : ", none broke") << std::endl;
  }
}

}  // namespace
}  // namespace velmor::sync
