/*
 * Builds command tests on a real ManagedState backed by an in-memory store, whose app handle
 * carries recording and scripted shell services that tests script and inspect through public
 * fields. CommandTest makes a new Dispatcher for each call, passes it an Invoke whose reply
 * callback counts every answer and fulfils a promise only with the first, then waits for that
 * answer. value and error unwrap the answer and fail the test on the unexpected outcome.
 * hold_session registers a sync session but keeps its inbox and cancel ends, so HeldSession::next
 * plays the session task's part by hand.
 */
#pragma once
// A dispatcher over real managed state (in-memory store) with a recording event sink, a
// scripted folder picker and recording desktop services, and a call that waits for the one
// answer.
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_dir.hpp"

namespace velmor::commands::testing {

// Answers each pick with the next scripted folder (none: cancelled) and records the
// start folder it was given.
class ScriptedPicker : public FolderPicker {
 public:
  std::optional<std::filesystem::path> pick_folder(const std::optional<std::filesystem::path>& start) override {
    // Commands run on runtime workers, so the pick takes the lock; tests write answers and
    // throw_next only between calls.
    std::lock_guard lk(mu_);
    starts.push_back(start);
    // The start folder is recorded before the scripted throw, so a test can still check what a
    // crashing dialog was given.
    if (throw_next) throw std::runtime_error("dialog crashed");
    // Once the script runs out, every further pick counts as cancelled.
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  std::mutex mu_;
  std::deque<std::optional<std::filesystem::path>> answers;
  std::vector<std::optional<std::filesystem::path>> starts;
  bool throw_next = false;
};

// Records what it was asked to show; fails when told to.
class RecordingLauncher : public Launcher {
 public:
  Status open_folder(const std::filesystem::path& folder) override { return record("open", folder); }
  Status reveal_item(const std::filesystem::path& entry) override { return record("reveal", entry); }
  std::vector<std::pair<std::string, std::filesystem::path>> calls;
  std::optional<std::string> fail_with;

 private:
  Status record(const char* what, const std::filesystem::path& p) {
    std::lock_guard lk(mu_);
    // A failing launcher records nothing, unlike RecordingDesktop, so calls holds only the
    // requests that succeeded.
    if (fail_with) return err(*fail_with);
    calls.emplace_back(what, p);
    return {};
  }
  std::mutex mu_;
};

// Records each call with its arguments and answers as told.
class RecordingDesktop : public Desktop {
 public:
  struct Call {
    std::string what;
    std::vector<std::optional<std::string>> args;
  };
  Result<bool> notify(const std::string& title, const std::string& body,
                      const std::optional<std::string>& path) override {
    // A failed record becomes notify's error; otherwise the scripted shown value is the result,
    // which the command answers as "true" or "false".
    if (Status s = record({"notify", {title, body, path}}); !s) return std::move(s).take_error();
    return shown;
  }
  Status view_action(const std::string& action) override { return record({"view_action", {action}}); }
  Status open_external(const std::string& url) override { return record({"open_external", {url}}); }

  // Returns a copy taken under the lock, so a test can compare sizes before and after a call.
  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::optional<std::string> fail_with;
  bool shown = true;

 private:
  Status record(Call c) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
    // The call is recorded before the failure is returned, so a refused request still appears in
    // calls().
    if (fail_with) return err(*fail_with);
    return {};
  }
  // Mutable so the const calls() can lock it.
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// A registered session without its task: the test holds the task's ends.
struct HeldSession {
  sync::SessionSharedRef shared;
  sync::SessionInbox inbox;
  rt::CancelReceiver cancel;
  std::shared_ptr<sync::EditSequence> edits;

  // The next queued message, taken as the task takes one it then sends, and answered by
  // the service when it is an edit.
  std::optional<sync::ClientMessage> next() {
    // A null from take means the inbox is empty and next returns nullopt.
    const sync::ClientMessage* m = inbox.take();
    if (!m) return std::nullopt;
    sync::ClientMessage copy = *m;
    inbox.settle(sync::Settled::sent);
    // Only the edit messages, PutFile and DeleteFile, are answered by request id; any other
    // message is only settled.
    if (const auto* p = std::get_if<sync::PutFile>(&copy)) inbox.answered(p->request_id);
    if (const auto* d = std::get_if<sync::DeleteFile>(&copy)) inbox.answered(d->request_id);
    (void)edits->run_chores();
    return copy;
  }
};

class CommandTest : public ::testing::Test {
 protected:
  CommandTest() {
    state_ = std::make_shared<ManagedState>();
    state_->app = std::make_shared<AppHandle>();
    state_->app->events = events_;
    state_->app->picker = picker_;
    state_->app->launcher = launcher_;
    state_->app->desktop = desktop_;
    state_->store = *store::open_memory_store();
    // The sync manager gets the same store as state_, so sessions and commands share one database.
    state_->syncMgr = sync::new_sync_manager(state_->store);
    state_->watcherMgr = watcher::new_watcher_manager();
    state_->picked = std::make_shared<mirror::PickedFolders>();
  }

  // Only the first answer fulfils the promise, since a second set_value would throw; the counter
  // still counts every answer and is kept in answers_seen_ for the test to check.
  Answer call_with(Dispatcher& d, const std::string& name, std::variant<nlohmann::json, Invoke::Bytes> payload) {
    auto p = std::make_shared<std::promise<Answer>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    auto fut = p->get_future();
    Invoke inv{name, std::move(payload), [p, count](Answer a) {
                 if (count->fetch_add(1) == 0) p->set_value(std::move(a));
               }};
    // An unknown name is refused at once and the callback is never used; the not-found text is
    // built here.
    if (!d.invoke_dispatch(std::move(inv))) return Answer{false, "Command " + name + " not found"};
    // On timeout the test is marked failed, but fut.get below still blocks until an answer
    // arrives.
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) ADD_FAILURE() << name << " never answered";
    Answer a = fut.get();
    answers_seen_ = count;
    return a;
  }
  // state_ outlives each per-call Dispatcher, so store writes from earlier calls remain visible.
  Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    Dispatcher d(runtime_, state_);
    return call_with(d, name, std::move(args));
  }
  // The value of a resolved call; fails the test on a rejection.
  nlohmann::json value(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    Answer a = call(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    // A rejection yields null JSON, so the test goes on after the failed expectation.
    return a.ok ? nlohmann::json::parse(a.text) : nlohmann::json();
  }
  std::string error(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    Answer a = call(name, std::move(args));
    EXPECT_FALSE(a.ok) << name << " resolved with " << a.text;
    return a.ok ? std::string() : a.text;
  }

  store::StateStore& store() { return *state_->store; }

  HeldSession hold_session(const std::string& game, const std::filesystem::path& root) {
    HeldSession held;
    // The session shares the watcher manager's known-hash map; the URL and engine kind are fixed
    // values.
    held.shared = std::make_shared<sync::SessionShared>(game, "Game", root, state_->watcherMgr->known_hashes,
                                                        "wss://h/ws?token=old", mirror::EngineKind::Godot);
    sync::SessionEnds ends = sync::make_session_ends(held.shared, state_->store);
    held.edits = ends.handle.edits;
    held.inbox = std::move(ends.inbox);
    held.cancel = std::move(ends.cancel);
    (void)runtime_.block_on(state_->syncMgr->register_session(game, std::move(ends.handle)));
    return held;
  }

  velmor::testing::TempDir dir_;
  std::shared_ptr<velmor::testing::RecordingEventSink> events_ = std::make_shared<velmor::testing::RecordingEventSink>();
  std::shared_ptr<ScriptedPicker> picker_ = std::make_shared<ScriptedPicker>();
  std::shared_ptr<RecordingLauncher> launcher_ = std::make_shared<RecordingLauncher>();
  std::shared_ptr<RecordingDesktop> desktop_ = std::make_shared<RecordingDesktop>();
  std::shared_ptr<ManagedState> state_;
  std::shared_ptr<std::atomic<int>> answers_seen_;
  // Declared last, so it is destroyed first, before the state and services that commands hold.
  rt::Runtime runtime_{rt::Runtime::Options{.workers = 2, .blocking_threads = 2}};
};

// Game "1" linked to the mirror folder "Game" in the test's folder.
class LinkedGameTest : public CommandTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(mirror());
    // ASSERT in SetUp stops the test if the link cannot be stored.
    ASSERT_TRUE(store().upsert_link("1", "Game", mirror()).ok());
  }
  std::filesystem::path mirror() const { return dir_ / "Game"; }
};

}  // namespace velmor::commands::testing
