// Runs the built velmor-invoke as a child with a private HOME and XDG folders.
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_sync_service/fake_sync_service.hpp"
#include "harness/child_process.hpp"
#include "mirror/hashing.hpp"
#include "support/temp_dir.hpp"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// SHA-256 of "print(1)\n" and "print(2)\n".
constexpr const char* kHashPrint1 = "cc42155088fca5730758db72b2a5bca33112a941dfaa2d43098ec422ce4ea213";
constexpr const char* kHashPrint2 = "0111afd387e1ad576083c5039aa542faa2ed4a53d3e128bd03de990f9ea4255f";

struct Outcome {
  std::optional<int> code;
  std::string out, err;
};

// A --script child: calls go in one line at a time; lines that are not answers (events,
// launches) are kept in `side` in the order they came.
class Script {
 public:
  explicit Script(std::unique_ptr<ChildProcess> child) : child_(std::move(child)) {}
  pid_t pid() const { return child_->pid(); }

  void send(const std::string& raw_line) { child_->write_stdin(raw_line + "\n"); }

  // As a crash or a power cut would: no stop, no exit path.
  void kill_hard() {
    ASSERT_GT(child_->pid(), 0);
    ::kill(child_->pid(), SIGKILL);
    EXPECT_EQ(child_->wait(), std::nullopt);  // ended by the signal
  }

  json call(const std::string& cmd, json args = json::object()) {
    json line;
    line["cmd"] = cmd;
    line["args"] = std::move(args);
    send(line.dump());
    return next_answer();
  }

  json next_answer() {
    for (;;) {
      json v = next_line();
      if (v.is_null() || v.contains("ok") || v.contains("err")) return v;
      side.push_back(v);
    }
  }

  // The next event line with that name; answers that come first are dropped.
  json next_event(const std::string& name) {
    for (;;) {
      json v = next_line();
      if (v.is_null() || v.value("event", "") == name) return v;
    }
  }

  // Ends the input; the lines that come before the exit, and the exit code.
  std::vector<json> finish(std::optional<int>& code) {
    child_->close_stdin();
    code = child_->wait();
    std::vector<json> rest;
    while (auto line = child_->next_stdout_line(std::chrono::milliseconds(100))) {
      json v = json::parse(*line, nullptr, false);
      EXPECT_FALSE(v.is_discarded()) << "not JSON: " << *line;
      rest.push_back(v);
    }
    return rest;
  }

  std::vector<json> side;

 private:
  json next_line() {
    auto line = child_->next_stdout_line();
    if (!line) {
      ADD_FAILURE() << "no more lines";
      return json();
    }
    json v = json::parse(*line, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << "not JSON: " << *line;
    return v.is_discarded() ? json() : v;
  }
  std::unique_ptr<ChildProcess> child_;
};

json ok(json v) {
  json line;
  line["ok"] = std::move(v);
  return line;
}
json err(std::string text) {
  json line;
  line["err"] = std::move(text);
  return line;
}

class InvokeHarness : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / "home"; }
  fs::path data_home() const { return dir_.path() / "data"; }
  fs::path config_home() const { return dir_.path() / "config"; }
  fs::path default_root() const { return home() / "Documents" / "Velmor Games"; }

  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args) {
    auto env = environment_without_user_folders();
    env["HOME"] = home().string();
    env["XDG_DATA_HOME"] = data_home().string();
    env["XDG_CONFIG_HOME"] = config_home().string();
    env["VELMOR_LOG"] = "off";
    return std::make_unique<ChildProcess>(VELMOR_INVOKE_PATH, args, env);
  }

  Outcome one_shot(const std::vector<std::string>& args) {
    auto child = start(args);
    child->close_stdin();
    Outcome r;
    r.code = child->wait();
    r.out = child->all_stdout();
    r.err = child->all_stderr();
    return r;
  }

  Script script(std::vector<std::string> options = {}) {
    options.push_back("--script");
    return Script(start(options));
  }


  // A linked game whose mirror holds known.gd (as downloaded), syncing with `server`.
  void link_and_start(Script& s, const std::string& known, const fake::FakeSyncService& server) {
    EXPECT_EQ(s.call("set_workspace_root", {{"path", default_root().string()}}), ok(nullptr));
    ASSERT_TRUE(s.call("link_game_to_folder", {{"gameId", "g1"}, {"engineGameName", "Demo"}}).contains("ok"));
    ASSERT_EQ(s.call("write_local_mirror_file", {{"gameId", "g1"}, {"path", "known.gd"}, {"content", known},
                                                 {"encoding", "utf-8"}, {"contentHash", mirror::sha256_hex(known)}}),
              ok({{"wrote", true}, {"skipped_reason", nullptr}}));
    EXPECT_EQ(s.call("start_sync", {{"gameId", "g1"}, {"wsUrl", server.ws_url("/sync/g1?token=t")}}), ok(nullptr));
  }
  // An edit and a deletion answered on a live connection whose service reads nothing (or
  // answers), a kill -9 at once, and the next run: its service ends with both.
  void edits_answered_then_killed(bool reading);
  TempDir dir_;
};

TEST_F(InvokeHarness, OneShotAnswerOnStdoutWithDocumentsFromHomeAndUserDirs) {
  struct Case {
    const char* user_dirs;  // null: no user-dirs.dirs
    fs::path documents;
  };
  const std::vector<Case> cases = {
      {nullptr, home() / "Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n", home() / "Papers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.documents);
    fs::remove_all(config_home());
    if (c.user_dirs) write_file(config_home() / "user-dirs.dirs", c.user_dirs);
    Outcome r = one_shot({"default_workspace_root", R"({"anything": [1, 2]})"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, json((c.documents / "Velmor Games").string()).dump() + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(c.documents / "Velmor Games"));
  }
}

TEST_F(InvokeHarness, OneShotRejectionOnStderrWithExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"nope"}, "Command nope not found"},
      {{"Get_workspace_root", "{}"}, "Command Get_workspace_root not found"},
      {{"get_game_link", "{}"},
       "invalid args `gameId` for command `get_game_link`: command get_game_link missing required key gameId"},
      {{"get_game_link", R"({"gameId": 7})"},
       "invalid args `gameId` for command `get_game_link`: invalid type: integer `7`, expected a string"},
      {{"link_game_to_folder", R"({"gameId": "g1", "engineGameName": "Demo"})"},
       "Workspace root is not configured; call set_workspace_root first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome r = one_shot(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.text + "\n");
  }
}

TEST_F(InvokeHarness, UnreadableCommandLineExitsTwoWithoutRunningAnything) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"get_workspace_root", "not json"},
      {"get_workspace_root", "[1]"},
      {"--script", "get_workspace_root"},
      {"--frobnicate", "get_workspace_root"},
      {"--pick"},
      {"--window"},
      {"--window", "maximized", "desktop_notify"},
      {"--window=Focused", "desktop_notify"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args.back());
    Outcome r = one_shot(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: velmor-invoke"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(data_home()));
}

TEST_F(InvokeHarness, StoreLivesUnderXdgDataHomeAndOutlivesTheRun) {
  const std::string root = default_root().string();
  Outcome set = one_shot({"set_workspace_root", json({{"path", root}}).dump()});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "null\n");
  EXPECT_TRUE(fs::is_regular_file(data_home() / "Velmor" / "sync" / "state.db"));
  EXPECT_FALSE(fs::exists(home() / ".local" / "share" / "Velmor"));
  EXPECT_TRUE(fs::is_directory(default_root()));

  Outcome get = one_shot({"get_workspace_root"});
  EXPECT_EQ(get.code, 0) << get.err;
  EXPECT_EQ(get.out, json(root).dump() + "\n");

  // A link made by one run is found by the next; a launch goes to stderr, beside the
  // answer on stdout.
  Outcome link = one_shot({"link_game_to_folder", R"({"gameId": "g1", "engineGameName": "Demo"})"});
  ASSERT_EQ(link.code, 0) << link.err;
  Outcome reveal = one_shot({"reveal_local_folder", R"({"gameId": "g1"})"});
  EXPECT_EQ(reveal.code, 0) << reveal.err;
  EXPECT_EQ(reveal.out, "null\n");
  EXPECT_EQ(reveal.err, json({{"launch", {{"open", (default_root() / "Demo").string()}}}}).dump() + "\n");
}

TEST_F(InvokeHarness, ScriptLinksWritesReadsAndRevealsAMirrorFile) {
  Script s = script();
  const fs::path mirror = default_root() / "Demo";
  const fs::path file = mirror / "scripts" / "main.gd";

  EXPECT_EQ(s.call("set_workspace_root", {{"path", default_root().string()}}), ok(nullptr));

  json linked = s.call("link_game_to_folder", {{"gameId", "g1"}, {"engineGameName", "Demo"}});
  ASSERT_TRUE(linked.contains("ok")) << linked;
  EXPECT_EQ(linked["ok"]["link"]["local_path"], mirror.string());
  EXPECT_EQ(linked["ok"]["created"], true);

  json write_args = {{"gameId", "g1"},           {"path", "scripts/main.gd"}, {"content", "print(1)\n"},
                     {"encoding", "utf-8"},      {"contentHash", kHashPrint1}};
  EXPECT_EQ(s.call("write_local_mirror_file", write_args), ok({{"wrote", true}, {"skipped_reason", nullptr}}));
  EXPECT_EQ(read_file(file), "print(1)\n");

  json read = s.call("read_local_file", {{"gameId", "g1"}, {"path", "scripts/main.gd"}});
  ASSERT_TRUE(read.contains("ok")) << read;
  EXPECT_EQ(read["ok"]["content"], "print(1)\n");
  EXPECT_EQ(read["ok"]["encoding"], "utf-8");
  EXPECT_EQ(read["ok"]["content_hash"], kHashPrint1);

  // The launcher reports before the call answers.
  EXPECT_EQ(s.call("reveal_local_folder", {{"gameId", "g1"}}), ok(nullptr));
  EXPECT_EQ(s.call("reveal_local_folder", {{"gameId", "g1"}, {"path", "scripts/main.gd"}}), ok(nullptr));
  ASSERT_EQ(s.side.size(), 2u);
  EXPECT_EQ(s.side[0], json({{"launch", {{"open", mirror.string()}}}}));
  EXPECT_EQ(s.side[1], json({{"launch", {{"reveal", file.string()}}}}));
  s.side.clear();

  // An unsynced local edit under an incoming cloud version is kept aside, and the event
  // comes through as emitted.
  write_file(file, "local edit\n");
  write_args["content"] = "print(2)\n";
  write_args["contentHash"] = kHashPrint2;
  EXPECT_EQ(s.call("write_local_mirror_file", write_args), ok({{"wrote", true}, {"skipped_reason", nullptr}}));
  EXPECT_EQ(read_file(file), "print(2)\n");
  ASSERT_EQ(s.side.size(), 1u);
  const json& ev = s.side[0];
  EXPECT_EQ(ev["event"], "sync://kept_local_copy");
  EXPECT_EQ(ev["payload"]["game_id"], "g1");
  EXPECT_EQ(ev["payload"]["payload"]["path"], "scripts/main.gd");
  const std::string copy = ev["payload"]["payload"]["copy_path"].get<std::string>();
  EXPECT_TRUE(copy.starts_with("scripts/main.gd.local-")) << copy;
  EXPECT_EQ(read_file(mirror / copy), "local edit\n");

  std::optional<int> code;
  EXPECT_EQ(s.finish(code), std::vector<json>{});
  EXPECT_EQ(code, 0);
}

TEST_F(InvokeHarness, PickStandsInForTheFolderDialog) {
  const fs::path picked = dir_.path() / "elsewhere" / "games";
  struct Case {
    bool with_pick;
    json pick_answer, set_answer, stored;
  };
  const std::vector<Case> cases = {
      {true, ok(picked.string()), ok(nullptr), ok(picked.string())},
      {false, ok(nullptr), err("Choose the workspace folder with the folder picker"), ok(nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.with_pick);
    fs::remove_all(data_home());
    fs::remove_all(picked);
    std::vector<std::string> options;
    if (c.with_pick) options = {"--pick", picked.string()};
    Script s = script(options);
    EXPECT_EQ(s.call("pick_workspace_folder"), c.pick_answer);
    EXPECT_EQ(s.call("set_workspace_root", {{"path", picked.string()}}), c.set_answer);
    EXPECT_EQ(s.call("get_workspace_root"), c.stored);
    EXPECT_EQ(fs::is_directory(picked), c.with_pick);
    std::optional<int> code;
    EXPECT_EQ(s.finish(code), std::vector<json>{});
    EXPECT_EQ(code, 0);
  }
}

TEST_F(InvokeHarness, DesktopCommandsRunOverARecordingDesktop) {
  struct Call {
    const char* cmd;
    json args;
    json answer;
    std::vector<json> side;  // the recording desktop's lines before the answer
  };
  auto line = [](const char* kind, json inner) {
    json l;
    l[kind] = std::move(inner);
    return l;
  };
  auto shown = [&](int id, json path) {
    return line("notify", {{"id", id}, {"title", "Build"}, {"body", "<b>done</b>"}, {"path", std::move(path)}});
  };
  const json note = {{"title", "Build"}, {"body", "<b>done</b>"}, {"path", "/play/1"}};
  struct Case {
    std::vector<std::string> options;
    std::vector<Call> calls;
  };
  const std::vector<Case> cases = {
      {{},
       {
           {"desktop_open_external", {{"url", "HTTPS://EXAMPLE.COM"}}, ok(nullptr),
            {line("launch", {{"external", "https://example.com/"}})}},
           {"desktop_open_external", {{"url", "ftp://example.com/"}}, err("scheme 'ftp' is not allowed"), {}},
           {"desktop_open_external", {{"url", "example.com"}}, err("invalid url: relative URL without a base"), {}},
           {"desktop_view_action", {{"action", "zoom_in"}}, err("main window not found"), {}},
           {"desktop_view_action", {{"action", "spin"}}, err("main window not found"), {}},
           {"desktop_notify", note, ok(true), {shown(1, "/play/1")}},
       }},
      {{"--window", "focused"},
       {
           {"desktop_notify", note, ok(false), {}},
           {"desktop_view_action", {{"action", "zoom_in"}}, ok(nullptr),
            {line("window", {{"action", "set_zoom"}, {"factor", 1.1}})}},
           {"desktop_view_action", {{"action", "spin"}}, err("unknown view action 'spin'"), {}},
       }},
      {{"--window=minimized"},
       {
           {"desktop_notify", {{"title", "Build"}, {"body", "<b>done</b>"}, {"path", "//elsewhere"}}, ok(true),
            {shown(1, nullptr)}},
           {"desktop_view_action", {{"action", "toggle_fullscreen"}}, ok(nullptr),
            {line("window", {{"action", "set_fullscreen"}, {"on", true}})}},
           {"desktop_view_action", {{"action", "toggle_fullscreen"}}, ok(nullptr),
            {line("window", {{"action", "set_fullscreen"}, {"on", false}})}},
       }},
      {{"--window", "normal"},
       {
           {"desktop_notify", note, ok(true), {shown(1, "/play/1")}},
           {"desktop_notify", {{"title", "Build"}, {"body", "<b>done</b>"}}, ok(true), {shown(2, nullptr)}},
           {"desktop_view_action", {{"action", "reload"}}, ok(nullptr), {line("window", {{"action", "reload"}})}},
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "no window" : c.options.back());
    Script s = script(c.options);
    for (const Call& call : c.calls) {
      SCOPED_TRACE(call.args.dump());
      s.side.clear();
      EXPECT_EQ(s.call(call.cmd, call.args), call.answer);
      EXPECT_EQ(s.side, call.side);
    }
    std::optional<int> code;
    EXPECT_EQ(s.finish(code), std::vector<json>{});
    EXPECT_EQ(code, 0);
  }

  // One call alone: the launch line goes to standard error.
  Outcome r = one_shot({"desktop_open_external", R"({"url": " https://Example.com/a?b=1 "})"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "null\n");
  EXPECT_EQ(r.err, R"({"launch":{"external":"https://example.com/a?b=1"}})" "\n");
}

TEST_F(InvokeHarness, LineThatIsNoCallGetsAnErrorAndTheScriptGoesOn) {
  Script s = script();
  s.send("not json");
  s.send("[1, 2]");
  s.send(R"({"cmd": 5})");
  s.send(R"({"cmd": "get_workspace_root", "args": [1]})");
  s.send("   ");
  s.send(R"({"cmd": "get_workspace_root"})");
  std::optional<int> code;
  std::vector<json> lines = s.finish(code);
  EXPECT_EQ(code, 0);
  const std::vector<json> expected = {
      err("script line is not JSON"),
      err("script line is not a JSON object"),
      err("script line has no \"cmd\" text"),
      err("script line's \"args\" is not a JSON object"),
      ok(nullptr),
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(InvokeHarness, ConcurrentAnswersAreWholeLinesAndAllComeBeforeTheExit) {
  Script s = script();
  constexpr int kEach = 40;
  std::string burst;
  for (int i = 0; i < kEach; ++i) {
    burst += R"({"cmd": "default_workspace_root"})" "\n";
    burst += R"({"cmd": "get_game_link", "args": {"gameId": "g)" + std::to_string(i) + "\"}}\n";
    burst += R"({"cmd": "nope"})" "\n";
  }
  s.send(burst);
  std::optional<int> code;
  std::vector<json> lines = s.finish(code);
  EXPECT_EQ(code, 0);
  std::map<std::string, int> seen;
  for (const json& l : lines) seen[l.dump()]++;
  const std::map<std::string, int> expected = {
      {ok(default_root().string()).dump(), kEach},
      {ok(nullptr).dump(), kEach},
      {err("Command nope not found").dump(), kEach},
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(InvokeHarness, RunningSessionAndWatcherAreStoppedAtTheEndOfTheScript) {
  fake::FakeSyncService server;
  Script s = script();
  const fs::path mirror = default_root() / "Demo";
  EXPECT_EQ(s.call("set_workspace_root", {{"path", default_root().string()}}), ok(nullptr));
  ASSERT_TRUE(s.call("link_game_to_folder", {{"gameId", "g1"}, {"engineGameName", "Demo"}}).contains("ok"));
  EXPECT_EQ(s.call("start_sync", {{"gameId", "g1"}, {"wsUrl", server.ws_url("/sync/g1?token=t")}}), ok(nullptr));
  ASSERT_TRUE(server.wait_until([&] {
    if (server.connections() < 1) return false;
    for (auto& f : server.received(0))
      if (f.payload.starts_with(R"({"type":"subscribe")")) return true;
    return false;
  }));

  // The watcher runs until the end of the input and reports through the event lines.
  write_file(mirror / "main.gd", "print(1)\n");
  json change = s.next_event("sync://local_change");
  EXPECT_EQ(change["payload"]["game_id"], "g1");
  EXPECT_EQ(change["payload"]["path"], "main.gd");
  EXPECT_EQ(change["payload"]["content_hash"], kHashPrint1);

  std::optional<int> code;
  (void)s.finish(code);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(server.wait_until([&] { return server.closed(0); }));
}

// A run killed in the middle of a download leaves its partial temporary file; the next
// run's first start_sync of the game removes it.
TEST_F(InvokeHarness, NextRunRemovesTheTemporaryFileOfAKilledDownload) {
  fake::FakeSyncService server;
  // The server stalls after 1.5 MiB: part of the file is on disk, never all of it.
  server.data_plane().route("GET", "/blob", fake::Reply::pattern(4 << 20).stall(3 << 19));
  const fs::path mirror = default_root() / "Demo";
  const fs::path tmp = mirror / "big.bin.sync.tmp";
  const std::string url = server.ws_url("/sync/g1?token=t");
  {
    Script s = script();
    EXPECT_EQ(s.call("set_workspace_root", {{"path", default_root().string()}}), ok(nullptr));
    ASSERT_TRUE(s.call("link_game_to_folder", {{"gameId", "g1"}, {"engineGameName", "Demo"}}).contains("ok"));
    EXPECT_EQ(s.call("start_sync", {{"gameId", "g1"}, {"wsUrl", url}}), ok(nullptr));
    ASSERT_TRUE(server.wait_until([&] { return server.connections() == 1 && server.frame_count(0) > 0; }));
    server.send_text(0, R"({"type":"file_ref","request_id":"r1","path":"big.bin","size":4194304,"content_hash":")"
                        "0000000000000000000000000000000000000000000000000000000000000000"
                        R"(","url":"/blob?n=1","is_binary":true})");
    ASSERT_TRUE(server.wait_until([&] {
      std::error_code ec;
      const auto size = fs::file_size(tmp, ec);
      return !ec && size > 0 && size <= (3u << 19);
    }, std::chrono::seconds(20)));
    ASSERT_EQ(::kill(s.pid(), SIGKILL), 0);
  }
  ASSERT_TRUE(fs::exists(tmp));

  Script next = script();
  EXPECT_EQ(next.call("start_sync", {{"gameId", "g1"}, {"wsUrl", url}}), ok(nullptr));
  EXPECT_TRUE(server.wait_until([&] { return !fs::exists(tmp); }, std::chrono::seconds(20)));
  std::optional<int> code;
  (void)next.finish(code);
  EXPECT_EQ(code, 0);
}

// An edit the web client makes: a put of `content`, or a deletion.
struct Edit {
  bool del;
  std::string path, content;
};

// Each edit answered null, under request ids "web-0", "web-1", ...
void make_edits(Script& s, const std::vector<Edit>& edits) {
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const Edit& e = edits[i];
    const std::string id = "web-" + std::to_string(i);
    if (e.del) {
      EXPECT_EQ(s.call("delete_local_file", {{"gameId", "g1"}, {"requestId", id}, {"path", e.path}}), ok(nullptr));
    } else {
      EXPECT_EQ(s.call("push_local_edit", {{"gameId", "g1"}, {"requestId", id}, {"path", e.path},
                                           {"content", e.content}, {"encoding", "utf-8"}}),
                ok(nullptr));
    }
  }
}

// The text frames the service's first connection received.
std::vector<json> first_texts(const fake::FakeSyncService& server) {
  std::vector<json> out;
  if (server.connections() == 0) return out;
  for (auto& f : server.received(0))
    if (f.op == fake::WsOp::Text) out.push_back(json::parse(f.payload));
  return out;
}

// Edits and deletions accepted while the server refuses every connection, then a kill -9:
// the next run sends each of them once, in order, and a mirror pass against what the
// cloud then holds brings no deleted file back.
TEST_F(InvokeHarness, EditsQueuedWhileDisconnectedSurviveAKill) {
  const fs::path mirror = default_root() / "Demo";
  // The cloud's files before the run: what the game downloaded.
  std::map<std::string, std::string> cloud;
  for (int i = 0; i < 5; ++i) cloud["known/k" + std::to_string(i) + ".gd"] = "cloud " + std::to_string(i) + "\n";
  // The 15 edits in the order the web client makes them: a deletion after every second edit.
  std::vector<Edit> edits;
  for (int i = 0, d = 0; i < 10; ++i) {
    edits.push_back({false, "edits/e" + std::to_string(i) + ".gd", "print(" + std::to_string(i) + ")\n"});
    if (i % 2 == 1) edits.push_back({true, "known/k" + std::to_string(d++) + ".gd", ""});
  }
  ASSERT_EQ(edits.size(), 15u);

  {
    fake::FakeSyncService refusing;
    for (int i = 0; i < 50; ++i) refusing.refuse_next(503);
    Script s = script();
    EXPECT_EQ(s.call("set_workspace_root", {{"path", default_root().string()}}), ok(nullptr));
    ASSERT_TRUE(s.call("link_game_to_folder", {{"gameId", "g1"}, {"engineGameName", "Demo"}}).contains("ok"));
    for (const auto& [path, content] : cloud) {
      json args = {{"gameId", "g1"},     {"path", path}, {"content", content},
                   {"encoding", "utf-8"}, {"contentHash", mirror::sha256_hex(content)}};
      ASSERT_EQ(s.call("write_local_mirror_file", args), ok({{"wrote", true}, {"skipped_reason", nullptr}}));
    }
    EXPECT_EQ(s.call("start_sync", {{"gameId", "g1"}, {"wsUrl", refusing.ws_url("/sync/g1?token=t")}}),
              ok(nullptr));
    ASSERT_TRUE(refusing.wait_until([&] { return !refusing.upgrades().empty(); }));
    make_edits(s, edits);
    EXPECT_EQ(refusing.connections(), 0u);
    s.kill_hard();
  }

  fake::FakeSyncService server;
  Script s = script();
  EXPECT_EQ(s.call("start_sync", {{"gameId", "g1"}, {"wsUrl", server.ws_url("/sync/g1?token=t")}}), ok(nullptr));
  auto texts = [&] { return first_texts(server); };
  ASSERT_TRUE(server.wait_until([&] { return server.text_count(0) >= 1 + edits.size(); })) << server.text_count(0);

  // The cloud as the service now holds it, and the web client's next mirror pass over it.
  for (const json& m : texts()) {
    if (m["type"] == "put_file") cloud[m["path"]] = m["content"];
    if (m["type"] == "delete_file") cloud.erase(m["path"].get<std::string>());
  }
  for (const auto& [path, content] : cloud) {
    const std::string hash = mirror::sha256_hex(content);
    json action = s.call("mirror_file_action", {{"gameId", "g1"}, {"path", path}, {"cloudHash", hash}});
    ASSERT_TRUE(action.contains("ok")) << action;
    if (action["ok"]["action"] == "download") {
      json args = {{"gameId", "g1"}, {"path", path}, {"content", content}, {"encoding", "utf-8"}, {"contentHash", hash}};
      EXPECT_TRUE(s.call("write_local_mirror_file", args).contains("ok"));
    }
  }
  std::optional<int> code;
  (void)s.finish(code);
  EXPECT_EQ(code, 0);

  const std::vector<json> got = texts();
  ASSERT_EQ(got.size(), 1 + edits.size());  // each once, nothing more
  EXPECT_EQ(got[0]["type"], "subscribe");
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(i);
    const json& m = got[1 + i];
    EXPECT_EQ(m["type"], edits[i].del ? "delete_file" : "put_file");
    EXPECT_EQ(m["path"], edits[i].path);
    if (!edits[i].del) {
      EXPECT_EQ(m["content"], edits[i].content);
    }
    // Replayed after the crash, as any outbox row is.
    EXPECT_TRUE(m["request_id"].get<std::string>().starts_with("outbox-")) << m;
  }
  for (const Edit& e : edits) {
    if (e.del) {
      EXPECT_FALSE(fs::exists(mirror / e.path)) << e.path << " came back";
    } else {
      EXPECT_EQ(read_file(mirror / e.path), e.content);
    }
  }
}

// A live connection whose server stops reading while a large edit is being sent: each edit
// made meanwhile is still answered, and after a kill -9 the next run sends all of them once,
// in order.
TEST_F(InvokeHarness, EditsAnsweredWhileTheSendIsStalledSurviveAKill) {
  const std::string known = "cloud\n";
  // The two puts are together more than the sockets hold.
  const std::vector<Edit> edits = {{false, "big.txt", std::string(8 << 20, 'x')},
                                   {false, "big2.txt", std::string(8 << 20, 'y')},
                                   {true, "known.gd", ""},
                                   {false, "b.gd", "print(2)\n"}};
  {
    fake::FakeSyncService stalled;
    Script s = script();
    ASSERT_NO_FATAL_FAILURE(link_and_start(s, known, stalled));
    ASSERT_TRUE(stalled.wait_until([&] { return stalled.connections() == 1 && stalled.frame_count(0) > 0; }));
    // A loaded machine may take the reply time over the edits, and the held-up send then
    // fails: no later connection takes them, so they are still the next run's to send.
    for (int i = 0; i < 20; ++i) stalled.refuse_next(503);
    stalled.pause_reading(0, true);
    make_edits(s, edits);
    EXPECT_EQ(stalled.text_count(0), 1u);  // the subscribe only (a keep-alive Ping may be there too)
    s.kill_hard();
  }

  fake::FakeSyncService server;
  Script s = script();
  EXPECT_EQ(s.call("start_sync", {{"gameId", "g1"}, {"wsUrl", server.ws_url("/sync/g1?token=t")}}), ok(nullptr));
  auto texts = [&] { return first_texts(server); };
  ASSERT_TRUE(server.wait_until([&] { return server.text_count(0) >= 1 + edits.size(); }, std::chrono::seconds(30)))
      << server.text_count(0);
  std::optional<int> code;
  (void)s.finish(code);
  EXPECT_EQ(code, 0);
  const std::vector<json> got = texts();
  ASSERT_EQ(got.size(), 1 + edits.size());
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(i);
    const json& m = got[1 + i];
    EXPECT_EQ(m["type"], edits[i].del ? "delete_file" : "put_file");
    EXPECT_EQ(m["path"], edits[i].path);
    if (!edits[i].del) {
      EXPECT_TRUE(m["content"] == edits[i].content);
    }
  }
}

// An edit and a deletion answered on a live connection, then a kill -9 at once: whether the
// service read nothing, or read and answered them, the next run's service ends with both.
TEST_F(InvokeHarness, EditsAnsweredWhileTheServiceReadsNothingSurviveAKillRightAfter) {
  edits_answered_then_killed(false);
}

TEST_F(InvokeHarness, EditsTheServiceAnsweredSurviveAKillRightAfter) { edits_answered_then_killed(true); }

void InvokeHarness::edits_answered_then_killed(bool reading) {
  const std::string known = "cloud\n";
  const std::vector<Edit> edits = {{false, "a.gd", "print(7)\n"}, {true, "known.gd", ""}};
  std::map<std::string, std::vector<json>> got;  // by path, across both runs' services
  auto take = [&](const fake::FakeSyncService& server) {
    for (std::size_t conn = 0; conn < server.connections(); ++conn)
      for (auto& f : server.received(conn)) {
        if (f.op != fake::WsOp::Text) continue;
        json m = json::parse(f.payload, nullptr, false);
        if (m.is_object() && m.contains("path")) got[m["path"]].push_back(m);
      }
  };
  {
    fake::FakeSyncService first;
    Script s = script();
    ASSERT_NO_FATAL_FAILURE(link_and_start(s, known, first));
    ASSERT_TRUE(first.wait_until([&] { return first.connections() == 1 && first.text_count(0) >= 1; }));
    // Later connections of this run are refused: what the kill leaves is the next run's.
    for (int i = 0; i < 20; ++i) first.refuse_next(503);
    if (!reading) first.pause_reading(0, true);
    make_edits(s, edits);
    s.kill_hard();
    // What a service that reads nothing holds is what it read before the pause: nothing of
    // these, whatever its socket took in.
    if (reading) take(first);
  }
  fake::FakeSyncService server;
  Script s = script();
  EXPECT_EQ(s.call("start_sync", {{"gameId", "g1"}, {"wsUrl", server.ws_url("/sync/g1?token=t")}}), ok(nullptr));
  if (!reading) {
    EXPECT_TRUE(server.wait_until([&] { return server.connections() > 0 && server.text_count(0) >= 1 + edits.size(); },
                                  std::chrono::seconds(30)));
  }
  std::optional<int> code;
  (void)s.finish(code);
  EXPECT_EQ(code, 0);
  take(server);
  ASSERT_FALSE(got["a.gd"].empty()) << "the answered edit was lost at the kill";
  EXPECT_EQ(got["a.gd"].back()["type"], "put_file");
  EXPECT_EQ(got["a.gd"].back()["content"], edits[0].content);
  ASSERT_FALSE(got["known.gd"].empty()) << "the answered deletion was lost at the kill";
  EXPECT_EQ(got["known.gd"].back()["type"], "delete_file");
}

}  // namespace
}  // namespace velmor::testing
