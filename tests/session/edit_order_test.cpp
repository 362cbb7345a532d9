// A game's edits reach the service in the order they were accepted, across stops, starts,
// long outboxes and runs that end badly: for each path, the last content the service
// received is the newest accepted one, and an edit it receives again is followed by every
// newer edit of the path. Each case ends with a sync that lets everything out (the store
// keeps rows again, a session is started, a marker sent after the last edit arrives, the
// outbox is empty) before the order is checked.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "outbox_run.hpp"

namespace velmor::sync {
namespace {

using namespace std::chrono_literals;

// "v01", "v02", ...: names that sort in edit order.
std::string version(std::size_t n) {
  std::string s = std::to_string(n);
  return "v" + std::string(s.size() < 2 ? 2 - s.size() : 0, '0') + s;
}

// A read of the state database from a connection of the test's own, held open: a commit
// of the store waits for its end, and shows to a second connection meanwhile (which is
// then kept from reading).
class HeldRead {
 public:
  explicit HeldRead(const std::filesystem::path& db) {
    if (sqlite3_open(db.c_str(), &reader_) != SQLITE_OK || sqlite3_open(db.c_str(), &probe_) != SQLITE_OK)
      ADD_FAILURE() << "cannot open " << db;
    sqlite3_busy_timeout(reader_, 20000);
    if (sqlite3_exec(reader_, "BEGIN; SELECT count(*) FROM outbox;", nullptr, nullptr, nullptr) != SQLITE_OK)
      ADD_FAILURE() << "cannot read " << db << ": " << sqlite3_errmsg(reader_);
  }
  ~HeldRead() {
    release();
    sqlite3_close(probe_);
    sqlite3_close(reader_);
  }
  HeldRead(const HeldRead&) = delete;
  HeldRead& operator=(const HeldRead&) = delete;

  bool commit_waits() {
    return sqlite3_exec(probe_, "SELECT count(*) FROM outbox", nullptr, nullptr, nullptr) == SQLITE_BUSY;
  }
  void release() {
    if (std::exchange(held_, false)) (void)sqlite3_exec(reader_, "COMMIT", nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* reader_ = nullptr;
  sqlite3* probe_ = nullptr;
  bool held_ = true;
};

class EditOrderTest : public OutboxRun {
 protected:
  // An edit answered as saved, remembered in the order of the answers.
  void accept(const std::string& path, const std::string& content) {
    ClientMessage m = PutFile{"web-" + path + "-" + content, path, content, Encoding::Utf8, std::nullopt};
    Status s = run(mgr_->send_or_enqueue("42", std::move(m)));
    ASSERT_TRUE(s.ok()) << s.error();
    std::lock_guard lk(accepted_mu_);
    accepted_[path].push_back(content);
  }

  // Lets everything accepted so far out to the service (see the top of the file).
  void final_sync(const std::string& marker) {
    fault_->lift();
    const Status started = start(server_.ws_url());
    EXPECT_TRUE(started.ok()) << started.error();
    sync_point(marker);
    EXPECT_TRUE(wait_outbox_rows(0)) << outbox_rows() << " rows left";
  }

  // Every path accepted since the last check, against what the service received; then
  // forgets them.
  void expect_edit_order() {
    std::map<std::string, std::vector<std::string>> accepted;
    {
      std::lock_guard lk(accepted_mu_);
      accepted.swap(accepted_);
    }
    const auto received = received_puts();
    for (const auto& [path, edits] : accepted) {
      const auto it = received.find(path);
      if (it == received.end()) {
        ADD_FAILURE() << path << ": nothing received, accepted " << joined(edits);
        continue;
      }
      const std::string broken = order_broken(it->second, edits);
      if (!broken.empty()) ADD_FAILURE() << path << ": " << broken;
    }
  }

  std::mutex accepted_mu_;
  std::map<std::string, std::vector<std::string>> accepted_;
};

// Edits a stop could not keep (the store refused their rows) are held for the next
// session; a newer edit of the same path made while that session starts, from another
// thread, goes out after them. The start and the edit race, so each case plays several
// rounds: the edit is made as the start begins, once the store shows a held edit's row,
// or while the store's commit of one waits for a reader of the test's own.
TEST_F(EditOrderTest, HeldEditsGoOutBeforeAnEditMadeWhileTheNextSessionStarts) {
  enum class When { start_begins, held_row_shows, held_row_waits };
  struct Case {
    const char* name;
    std::size_t held;
    When when;
  };
  const std::vector<Case> cases = {
      {"one held edit, edited as the start begins", 1, When::start_begins},
      {"one held edit, edited while its row's commit waits", 1, When::held_row_waits},
      {"21 held edits, edited once the first has a row", 21, When::held_row_shows},
  };
  constexpr int kRounds = 5;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const std::string path = "h" + std::to_string(i) + "-" + std::to_string(round) + ".txt";
      start_disconnected();
      fault_->refuse_inserts();
      for (std::size_t n = 1; n <= c.held; ++n) accept(path, version(n));
      const Status stopped = stop();
      EXPECT_EQ(stopped.ok() ? "" : stopped.error(), unkept(c.held));
      fault_->lift();

      std::optional<HeldRead> reading;
      if (c.when == When::held_row_waits) reading.emplace(state_db());
      std::promise<void> begun;
      std::future<Status> started = std::async(std::launch::async, [&] {
        begun.set_value();
        return start(server_.ws_url());
      });
      begun.get_future().wait();
      const auto start_done = [&] { return started.wait_for(0s) == std::future_status::ready; };
      if (c.when == When::held_row_shows) {
        EXPECT_TRUE(server_.wait_until([&] { return outbox_rows() > 0 || start_done(); }, 30s));
      }
      if (c.when == When::held_row_waits) {
        EXPECT_TRUE(server_.wait_until([&] { return reading->commit_waits() || start_done(); }, 30s));
        // The store retries its commit only after a busy wait's pause: the edit, made now,
        // comes while the start is still in it.
        std::future<void> newer = std::async(std::launch::async, [&] { accept(path, version(c.held + 1)); });
        reading->release();
        newer.get();
      } else {
        accept(path, version(c.held + 1));
      }
      const Status s = started.get();
      EXPECT_TRUE(s.ok()) << s.error();

      final_sync("held-" + path);
      expect_edit_order();
      EXPECT_TRUE(stop().ok());
    }
  }
}

// More rows at a connection than one replay batch: an old edit among the last rows does
// not reach the service after a newer edit of its path made on that connection, whether
// the next connection is a new session's or the same session's after a drop.
TEST_F(EditOrderTest, AnEditBeyondTheReplaysBatchDoesNotFollowANewerOneOfItsPath) {
  struct Case {
    const char* name;
    bool drop;  // the connection drops before the last sync; else the session restarts
  };
  const std::vector<Case> cases = {
      {"the next connection is a new session's", false},
      {"the next connection follows a drop", true},
  };
  constexpr std::size_t kOthers = 300;  // more than a batch
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string prefix = "b" + std::to_string(i) + "-";
    const std::string path = prefix + "p.txt";
    for (std::size_t n = 0; n < kOthers; ++n) accept(prefix + std::to_string(n) + ".txt", "a");
    accept(path, "v1");

    const std::size_t connected = sink_.named("sync://connected").size();
    ASSERT_TRUE(start(server_.ws_url()).ok());
    ASSERT_TRUE(sink_.wait_for_count("sync://connected", connected + 1, 30s));
    accept(path, "v2");
    ASSERT_TRUE(server_.wait_until(
        [&] {
          const auto got = puts(path);
          return std::find(got.begin(), got.end(), "v2") != got.end();
        },
        30s));
    if (c.drop) {
      server_.drop(server_.connections() - 1);
      ASSERT_TRUE(sink_.wait_for_count("sync://connected", connected + 2, 30s));
    }

    final_sync("batch-" + std::to_string(i));
    expect_edit_order();
    EXPECT_TRUE(stop().ok());
  }
}

// Both edits of a path were replayed, but the store refused to delete the older one's
// row. A run killed after that (its database taken while it was live), or one whose
// store still refused the delete when it quit, leaves that row in the outbox: the next
// run does not send the older edit after the newer one.
TEST_F(EditOrderTest, ASentEditWhoseRowStayedDoesNotFollowTheNewerOneInTheNextRun) {
  struct Case {
    const char* name;
    bool killed;  // else quit with the delete still refused
  };
  const std::vector<Case> cases = {
      {"killed after both were sent", true},
      {"quit with the delete still refused", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "d" + std::to_string(i) + ".txt";
    accept(path, "v1");
    accept(path, "v2");
    fault_->refuse_deletes(row_is(path, "v1", "OLD"));
    ASSERT_TRUE(start(server_.ws_url()).ok());
    // Sent after the replay: each replayed row's delete has been tried by then.
    sync_point("sent-" + path);
    ASSERT_EQ(puts(path), (std::vector<std::string>{"v1", "v2"}));

    if (c.killed) {
      kill();
    } else {
      quit();
    }
    open_run();
    ASSERT_NE(store_, nullptr);

    final_sync("next-run-" + path);
    expect_edit_order();
    EXPECT_TRUE(stop().ok());
  }
}

}  // namespace
}  // namespace velmor::sync
