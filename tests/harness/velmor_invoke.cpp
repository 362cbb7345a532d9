// velmor-invoke: drives the command dispatcher over the real managed state (state store,
// sync manager, watcher manager) without a window, for tests and for poking at commands
// from a shell. Test equipment only: it is never installed.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "context/app_config.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/command_desktop.hpp"
#include "log/log.hpp"
#include "log_forwarder/log_forwarder.hpp"
#include "store/state_store.hpp"
#include "sync/sync_manager.hpp"
#include "watcher/watcher_manager.hpp"

namespace velmor::harness {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// How long the event stream must stay silent after the last answer before the script
// run counts as settled.
constexpr auto kQuietFor = std::chrono::milliseconds(200);
// How long a stopped session may take to let go of its shared record at exit.
constexpr auto kSessionEndWait = std::chrono::seconds(5);

constexpr const char* kUsage = R"(usage: velmor-invoke [--pick DIR] [--window STATE] CMD ['JSON']
       velmor-invoke [--pick DIR] [--window STATE] --script
       velmor-invoke --help

Runs the command dispatcher over the real state store, sync manager and watcher manager,
without a window. The store and the Documents folder come from HOME and the XDG_*
variables ($XDG_DATA_HOME/Velmor/sync/state.db), so a private HOME gives a private store.
Log records go to standard error, filtered by VELMOR_LOG as in the program. The desktop_*
commands run their real bodies over a recording desktop: nothing is opened or shown,
and there is no main window unless --window names one.

One command:  velmor-invoke CMD 'JSON'
  Invokes CMD with the JSON object (default {}). The answer's JSON goes to standard
  output and the exit code is 0; a rejection's text goes to standard error and the exit
  code is 1. Events and launch lines (forms below) go to standard error. Exit code 2:
  the command line or the arguments object could not be read.

Script:  velmor-invoke --script
  Reads one JSON object per line from standard input, {"cmd": "...", "args": {...}}
  ("args" may be left out), and invokes each at once, as the web client does: the calls
  run concurrently. Standard output gets whole lines only:
    {"ok":<answer>}                       a resolved call
    {"err":"<text>"}                      a rejected call, or a line that could not be read
    {"event":"<name>","payload":<payload>} an event to every view, payload as emitted
    {"event":"<name>","label":"<window>","payload":<payload>} an event to one window
    {"launch":{"open":"<folder>"}}        the file manager asked to open a folder
    {"launch":{"reveal":"<path>"}}        the file manager asked to show an entry
    {"launch":{"external":"<url>"}}       the default handler asked to open a URL
    {"notify":{"id":N,"title":"...","body":"...","path":"..."|null}}
                                          a notification shown; path is the page a
                                          click would open, null when none was kept
    {"window":{"action":"reload"}}        a request to the main window: "reload",
    {"window":{"action":"set_zoom","factor":1.1}}, or "set_fullscreen" with "on"
  Answer lines come in the order the answers complete, not the order of the input; send
  the next line after reading an answer when the order matters. Blank lines are skipped.
  At the end of input the harness waits for every answer, then until no event has come
  for 200 ms, then stops every sync session and folder watcher it saw a gameId for, and
  exits 0.

--pick DIR  Stands in for the folder dialog: every pick chooses DIR (made absolute).
            Without it every pick is cancelled.
--window STATE
            Stands in a main window: "normal", "focused" or "minimized". A focused one
            makes desktop_notify answer false. Without it desktop_view_action is
            refused with "main window not found".
)";

// Every line goes out whole, under one lock, so that answers and events written from
// worker threads never interleave within a line.
class Output {
 public:
  // Takes the text by value so the newline can be appended before the single locked write;
  // flushing each line lets a reader on a pipe act on it at once. Only lines written with
  // `activity` set move the clock that wait_quiet watches.
  void line(std::FILE* stream, std::string text, bool activity = true) {
    text.push_back('\n');
    std::lock_guard lk(mu_);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    if (activity) last_activity_ = Clock::now();
  }
  Clock::time_point last_activity() {
    std::lock_guard lk(mu_);
    return last_activity_;
  }

 private:
  std::mutex mu_;
  // Starts at construction, so wait_quiet still waits a full quiet period when nothing has been
  // written yet.
  Clock::time_point last_activity_ = Clock::now();
};

// Compact text (indent -1), non-ASCII kept as UTF-8 rather than escaped, and invalid UTF-8
// replaced instead of throwing. It also quotes plain strings: json("a\"b") becomes "a\"b" with its
// quotes and escape, ready to splice into a hand-built line.
std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

class LineEventSink : public EventSink {
 public:
  LineEventSink(Output& out, std::FILE* stream) : out_(out), stream_(stream) {}
  // The event name is quoted through json_text, but the payload is spliced in verbatim, so it must
  // already be JSON text.
  void emit_all(std::string_view event, std::string payload_json) override {
    out_.line(stream_, "{\"event\":" + json_text(json(event)) + ",\"payload\":" + payload_or_null(payload_json) + "}");
  }
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) override {
    out_.line(stream_, "{\"event\":" + json_text(json(event)) + ",\"label\":" + json_text(json(label)) +
                           ",\"payload\":" + payload_or_null(payload_json) + "}");
  }

 private:
  // An empty payload still gives a valid line: "" becomes null, while "{\"a\":1}" passes through
  // unchanged.
  static std::string payload_or_null(const std::string& p) { return p.empty() ? "null" : p; }
  Output& out_;
  std::FILE* stream_;
};

// One line {"<kind>":{...}} that a recording stand-in writes.
// Keys keep the order they are set in.
void note_line(Output& out, std::FILE* stream, const char* kind, nlohmann::ordered_json inner) {
  nlohmann::ordered_json line;
  line[kind] = std::move(inner);
  out.line(stream, line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Turns each folder request into a launch line and reports success, so no file manager is ever
// started.
class LineLauncher : public commands::Launcher {
 public:
  LineLauncher(Output& out, std::FILE* stream) : out_(out), stream_(stream) {}
  Status open_folder(const fs::path& folder) override { return note("open", folder); }
  Status reveal_item(const fs::path& entry) override { return note("reveal", entry); }

 private:
  Status note(const char* what, const fs::path& p) {
    nlohmann::ordered_json inner;
    inner[what] = p.string();
    note_line(out_, stream_, "launch", std::move(inner));
    return {};
  }
  Output& out_;
  std::FILE* stream_;
};

// The main window of --window: answers its state and writes each request it is asked.
class LineWindow : public desktop::Window {
 public:
  enum class State { Normal, Focused, Minimized };
  LineWindow(Output& out, std::FILE* stream, State state) : out_(out), stream_(stream), state_(state) {}

  Status unminimize() override { return request("unminimize"); }
  Status show() override { return request("show"); }
  Status set_focus() override { return request("set_focus"); }
  // Focus and minimized state are fixed by --window for the whole run; only fullscreen changes.
  Result<bool> is_focused() override { return state_ == State::Focused; }
  Result<bool> is_minimized() override { return state_ == State::Minimized; }
  // Atomic because calls run concurrently on worker threads. set_fullscreen stores the flag before
  // writing its line, so a later is_fullscreen sees the new value.
  Result<bool> is_fullscreen() override { return fullscreen_.load(); }
  Status set_fullscreen(bool on) override {
    fullscreen_ = on;
    return request("set_fullscreen", "on", on);
  }
  Status reload() override { return request("reload"); }
  Status set_zoom(double factor) override { return request("set_zoom", "factor", factor); }

 private:
  // `value` is written only when `key` is given. For example, set_zoom(1.1) writes
  // {"window":{"action":"set_zoom","factor":1.1}}, and reload() writes
  // {"window":{"action":"reload"}}.
  Status request(const char* action, const char* key = nullptr, nlohmann::ordered_json value = nullptr) {
    nlohmann::ordered_json inner;
    inner["action"] = action;
    if (key) inner[key] = std::move(value);
    note_line(out_, stream_, "window", std::move(inner));
    return {};
  }
  Output& out_;
  std::FILE* stream_;
  const State state_;
  std::atomic<bool> fullscreen_ = false;
};

class LineOpener : public desktop::Opener {
 public:
  LineOpener(Output& out, std::FILE* stream) : out_(out), stream_(stream) {}
  // Reports success for every target, so the default handler is never run.
  Status open(const std::string& target) override {
    nlohmann::ordered_json inner;
    inner["external"] = target;
    note_line(out_, stream_, "launch", std::move(inner));
    return {};
  }

 private:
  Output& out_;
  std::FILE* stream_;
};

// Shows nothing; each notification becomes a line with the route kept for its id.
class LineNotifier : public desktop::Notifier {
 public:
  LineNotifier(Output& out, std::FILE* stream, desktop::DesktopState& state)
      : out_(out), stream_(stream), state_(state) {}
  // The route for this id is copied out of notification_routes inside `with`, so the line is
  // written after that call returns. An id with no route gives a null path.
  Status show(const desktop::Notification& n) override {
    nlohmann::ordered_json inner;
    inner["id"] = n.id;
    inner["title"] = n.title;
    inner["body"] = n.body;
    auto path = state_.notification_routes.with([id = n.id](auto& routes) -> std::optional<std::string> {
      auto it = routes.find(id);
      if (it == routes.end()) return std::nullopt;
      return it->second;
    });
    inner["path"] = path ? nlohmann::ordered_json(*path) : nlohmann::ordered_json(nullptr);
    note_line(out_, stream_, "notify", std::move(inner));
    return {};
  }
  bool renders_body_markup() override { return false; }
  // The listener is accepted and dropped, so no notification click ever comes back.
  Status set_action_listener(std::function<void(const desktop::NotificationAction&)>) override { return {}; }

 private:
  Output& out_;
  std::FILE* stream_;
  desktop::DesktopState& state_;
};

// The application as the desktop bodies see it, with the recording parts above.
class LineDesktopApp : public desktop::AppHandle {
 public:
  // notifier_ keeps a reference to state_; this works only because state_ is declared before
  // notifier_ and so is built first. Package info is read once, here.
  LineDesktopApp(Output& out, std::FILE* stream, std::shared_ptr<EventSink> events,
                 std::optional<LineWindow::State> window)
      : events_(std::move(events)), opener_(out, stream), notifier_(out, stream, state_),
        package_(context::package_info()) {
    // Without --window, main_ stays null and window() finds nothing for any label.
    if (window) main_ = std::make_shared<LineWindow>(out, stream, *window);
  }
  std::shared_ptr<desktop::Window> window(std::string_view label) const override {
    // Only the main label resolves; any other label gets null, as does the main one when there is
    // no window.
    return label == desktop::kMainWindow ? main_ : nullptr;
  }
  EventSink& events() const override { return *events_; }
  desktop::DesktopState& state() const override { return state_; }
  desktop::Opener& opener() const override { return opener_; }
  desktop::Notifier& notifier() const override { return notifier_; }
  const context::PackageInfo& package_info() const override { return package_; }

 private:
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<LineWindow> main_;
  // Mutable because the interface's accessors are const but hand out references that callers may
  // change.
  mutable desktop::DesktopState state_;
  mutable LineOpener opener_;
  mutable LineNotifier notifier_;
  const context::PackageInfo package_;
};

// The folder dialog: always `choice`, or cancelled when there is none.
class FixedPicker : public commands::FolderPicker {
 public:
  explicit FixedPicker(std::optional<fs::path> choice) : choice_(std::move(choice)) {}
  // The starting folder a caller suggests is ignored; every pick returns the same answer.
  std::optional<fs::path> pick_folder(const std::optional<fs::path>&) override { return choice_; }

 private:
  const std::optional<fs::path> choice_;
};

// Calls whose answer has not come yet.
class Pending {
 public:
  // Called before the call is dispatched, so wait_none cannot see zero between the start and the
  // answer.
  void add() {
    std::lock_guard lk(mu_);
    ++count_;
  }
  // The decrement is made under the lock and the notify after it is released; waiters then recheck
  // the count under the lock.
  void done() {
    {
      std::lock_guard lk(mu_);
      --count_;
    }
    cv_.notify_all();
  }
  // The predicate guards against spurious wakeups and returns at once when nothing is pending.
  void wait_none() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;
};

class Harness {
 public:
  // `side_stream` receives events, launch, notify and window lines: stdout in script mode, stderr
  // for a single command. The store is opened before the sync manager, which takes it, and the
  // runtime before the dispatcher, which is built over *runtime_.
  Harness(std::optional<fs::path> pick, std::optional<LineWindow::State> window, std::FILE* side_stream) {
    sink_ = std::make_shared<LineEventSink>(out_, side_stream);
    state_->app = std::make_shared<commands::AppHandle>();
    state_->app->events = sink_;
    state_->app->picker = std::make_shared<FixedPicker>(std::move(pick));
    state_->app->launcher = std::make_shared<LineLauncher>(out_, side_stream);
    state_->app->desktop =
        desktop::command_desktop(std::make_shared<LineDesktopApp>(out_, side_stream, sink_, window));
    state_->store = open_store();
    state_->syncMgr = sync::new_sync_manager(state_->store);
    state_->watcherMgr = watcher::new_watcher_manager();
    state_->picked = std::make_shared<mirror::PickedFolders>();
    runtime_ = std::make_unique<rt::Runtime>();
    dispatcher_ = std::make_unique<commands::Dispatcher>(*runtime_, state_);
  }

  // The dispatcher is dropped before the runtime it was built over. out_, state_ and sink_ are
  // destroyed only after this body, so they outlive both.
  ~Harness() {
    // The runtime goes first, while everything its abandoned tasks point at still lives.
    dispatcher_.reset();
    runtime_.reset();
  }

  Output& out() { return out_; }

  // Starts the call; `on_answer` runs exactly once, on a worker thread or right here
  // for a name the dispatcher does not handle.
  void invoke(std::string command, json args, std::function<void(const commands::Answer&)> on_answer) {
    // Only string gameId values are remembered; the set drops duplicates, so stop_everything stops
    // each game once.
    if (auto it = args.find("gameId"); it != args.end() && it->is_string()) games_.insert(it->get<std::string>());
    pending_.add();
    // Whoever answers first answers; the call counts as settled once.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // exchange makes every answer after the first a no-op, so pending_.done runs once per call.
    // on_answer runs before done, so wait_answers cannot return before the answer's line is
    // written.
    auto answer = [this, answered, on_answer = std::move(on_answer)](const commands::Answer& a) {
      if (answered->exchange(true)) return;
      on_answer(a);
      pending_.done();
    };
    // Copied because `command` is moved into the call on the next line.
    std::string name = command;
    commands::Invoke call{std::move(command), std::move(args), answer};
    // What the shell answers for a name no handler takes.
    if (!dispatcher_->invoke_dispatch(std::move(call))) answer(commands::Answer{false, "Command " + name + " not found"});
  }

  void wait_answers() { pending_.wait_none(); }

  // Rereads the last activity after each sleep, because an event may have come while sleeping.
  // Example: last line at t=0, so it wakes at 200 ms; if an event came at 150 ms, it sleeps again
  // until 350 ms.
  void wait_quiet() {
    for (;;) {
      auto quiet_at = out_.last_activity() + kQuietFor;
      if (Clock::now() >= quiet_at) return;
      std::this_thread::sleep_until(quiet_at);
    }
  }

  // Stops the sessions and watchers of every game a call named, the way stop_sync does,
  // and waits (bounded) for the stopped sessions to let go of their shared records.
  void stop_everything() {
    // block_on runs the stop coroutine to completion on this thread; games_ is copied into a
    // vector because the coroutine owns its arguments.
    std::vector<std::weak_ptr<sync::SessionShared>> sessions =
        runtime_->block_on(stop_games(state_, std::vector<std::string>(games_.begin(), games_.end())));
    // One deadline covers all sessions together. The loop stops and warns once at the first
    // session still alive when it passes.
    auto deadline = Clock::now() + kSessionEndWait;
    for (auto& s : sessions) {
      while (!s.expired() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!s.expired()) {
        log::warn("velmor", "[harness] a stopped sync session did not end in time");
        break;
      }
    }
  }

 private:
  // A failed in-memory store has no fallback left, so the process aborts.
  static std::shared_ptr<store::StateStore> open_store() {
    // As the program does: a store that cannot be opened is logged and replaced by one in
    // memory.
    auto store = store::open_state_store();
    if (!store) {
      log::error("velmor", "[sync] failed to open state store: " + store.error());
      store = store::open_memory_store();
      if (!store) {
        log::error("velmor", "in-memory SQLite must always succeed");
        std::abort();
      }
    }
    return *store;
  }

  // Takes state and games by value so they live in the coroutine frame across each co_await. The
  // shared record is fetched before stop_session so the weak reference points at the session being
  // stopped. stop_session's result is discarded, which covers a game that has no session.
  static rt::Task<std::vector<std::weak_ptr<sync::SessionShared>>> stop_games(
      std::shared_ptr<commands::ManagedState> state, std::vector<std::string> games) {
    std::vector<std::weak_ptr<sync::SessionShared>> sessions;
    for (const std::string& game : games) {
      sync::SessionSharedRef shared = co_await state->syncMgr->session_shared(game);
      // Only sessions that exist are kept, and as weak references, so the list never keeps a
      // record alive.
      if (shared) sessions.push_back(shared);
      (void)co_await state->syncMgr->stop_session(game);
      co_await watcher::stop_watcher(*state->watcherMgr, game);
    }
    co_return sessions;
  }

  // Declared first so it is destroyed last, after every part that writes through a reference to
  // it.
  Output out_;
  std::shared_ptr<LineEventSink> sink_;
  // Built at declaration, so it exists before the constructor body fills it in.
  std::shared_ptr<commands::ManagedState> state_ = std::make_shared<commands::ManagedState>();
  std::unique_ptr<rt::Runtime> runtime_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  Pending pending_;
  std::set<std::string> games_;  // touched by the reading thread only
};

// The answer text is spliced raw, so it must already be JSON; error text is quoted through
// json_text instead.
std::string ok_line(const commands::Answer& a) { return "{\"ok\":" + a.text + "}"; }
std::string err_line(std::string_view text) { return "{\"err\":" + json_text(json(text)) + "}"; }

// One script line as a call, or the text of why it is not one.
struct ScriptCall {
  std::string command;
  json args;
};
// Parsing without exceptions turns bad input into a discarded value. Examples: {"cmd":"x"} gives
// args {}, {"cmd":"x","args":[1]} is refused, and {"cmd":5} has no cmd text.
std::variant<ScriptCall, std::string> read_script_line(std::string_view line) {
  json v = json::parse(line, nullptr, false);
  if (v.is_discarded()) return std::string("script line is not JSON");
  if (!v.is_object()) return std::string("script line is not a JSON object");
  auto cmd = v.find("cmd");
  if (cmd == v.end() || !cmd->is_string()) return std::string("script line has no \"cmd\" text");
  json args = json::object();
  if (auto a = v.find("args"); a != v.end()) {
    if (!a->is_object()) return std::string("script line's \"args\" is not a JSON object");
    args = *a;
  }
  return ScriptCall{cmd->get<std::string>(), std::move(args)};
}

// An empty line is blank too. \r is included because getline strips only \n, so CRLF input would
// otherwise leave a stray \r.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; }

// Each call is started without waiting for its answer; answers are written from worker threads
// through a callback holding h by reference. That is sound only because wait_answers runs before
// the function returns. The exit code is 0 even when calls were rejected.
int run_script(Harness& h) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (blank(line)) continue;
    auto call = read_script_line(line);
    if (auto* why = std::get_if<std::string>(&call)) {
      h.out().line(stdout, err_line(*why));
      continue;
    }
    auto& c = std::get<ScriptCall>(call);
    h.invoke(std::move(c.command), std::move(c.args), [&h](const commands::Answer& a) {
      h.out().line(stdout, a.ok ? ok_line(a) : err_line(a.text));
    });
  }
  h.wait_answers();
  h.wait_quiet();
  h.stop_everything();
  return 0;
}

// The promise is shared so the callback's copy keeps it alive until set_value. Answer lines are
// written with activity off, since no quiet wait follows.
int run_one(Harness& h, std::string command, json args) {
  auto answer = std::make_shared<std::promise<commands::Answer>>();
  auto got = answer->get_future();
  h.invoke(std::move(command), std::move(args), [answer](const commands::Answer& a) { answer->set_value(a); });
  commands::Answer a = got.get();
  if (a.ok)
    h.out().line(stdout, a.text, false);
  else
    h.out().line(stderr, a.text, false);
  // get() can return before the callback has marked the call done, so this wait makes sure the
  // pending count has reached zero before sessions are stopped.
  h.wait_answers();
  h.stop_everything();
  return a.ok ? 0 : 1;
}

// The value of `--name VALUE` or `--name=VALUE` at argv[i] (i moves past a separate
// value); none when argv[i] is another argument. A missing value reads as empty.
std::optional<std::string> option_value(int argc, char** argv, int& i, std::string_view name) {
  // Examples: "--pick" "/tmp" gives /tmp and moves i past it; "--pick=/tmp" gives /tmp; "--picky"
  // gives none, since what follows the name does not start with '='; a final bare "--pick" gives
  // "".
  std::string_view a = argv[i];
  if (a == name) return i + 1 < argc ? std::string(argv[++i]) : std::string();
  if (a.starts_with(name) && a.substr(name.size()).starts_with("=")) return std::string(a.substr(name.size() + 1));
  return std::nullopt;
}

// Writes the reason and then the full usage to stderr; exit code 2 sets a command-line error apart
// from a rejected call (1).
int usage_error(const std::string& why) {
  std::fprintf(stderr, "velmor-invoke: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Once the first positional argument is seen, every later argument is positional, even if it looks
// like an option. So "CMD --pick x" gives three positionals and is refused, and "--help" after the
// command is never seen as help.
int main_impl(int argc, char** argv) {
  std::optional<fs::path> pick;
  std::optional<LineWindow::State> window;
  bool script = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!rest.empty()) {
      rest.push_back(std::move(a));
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--script") {
      script = true;
    } else if (auto dir = option_value(argc, argv, i, "--pick")) {
      // Catches both "--pick=" and a trailing "--pick" with no value.
      if (dir->empty()) return usage_error("--pick needs a folder");
      std::error_code ec;
      // If the folder cannot be made absolute, it is kept exactly as given rather than refused.
      fs::path abs = fs::absolute(*dir, ec);
      pick = ec ? fs::path(*dir) : abs;
    } else if (auto state = option_value(argc, argv, i, "--window")) {
      if (state == "normal")
        window = LineWindow::State::Normal;
      else if (state == "focused")
        window = LineWindow::State::Focused;
      else if (state == "minimized")
        window = LineWindow::State::Minimized;
      else
        return usage_error("--window needs normal, focused or minimized");
    } else if (a.starts_with("--")) {
      return usage_error("unknown option " + a);
    } else {
      rest.push_back(std::move(a));
    }
  }
  // In script mode, a stray positional argument would be silently ignored, so it is refused
  // instead.
  if (script && !rest.empty()) return usage_error("--script reads its calls from standard input only");
  if (!script && (rest.empty() || rest.size() > 2)) return usage_error("give one command and one JSON object");

  json args = json::object();
  if (!script && rest.size() == 2) {
    // Parsed without exceptions: '{}' is accepted, while '[1]' or text that is not JSON gives exit
    // code 2.
    args = json::parse(rest[1], nullptr, false);
    if (args.is_discarded() || !args.is_object()) return usage_error("the arguments must be one JSON object");
  }

  // A reader that goes away must not kill the process halfway through its shutdown.
  ::signal(SIGPIPE, SIG_IGN);
  (void)log_forwarder::init_logging();

  // Script mode sends side lines to stdout, interleaved whole with answers; one-command mode keeps
  // stdout for the answer alone.
  Harness h(std::move(pick), window, script ? stdout : stderr);
  return script ? run_script(h) : run_one(h, std::move(rest[0]), std::move(args));
}

}  // namespace
}  // namespace velmor::harness

int main(int argc, char** argv) { return velmor::harness::main_impl(argc, argv); }
