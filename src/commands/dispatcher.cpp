/*
 * Looks up each invoke by its exact command name and runs it as a task on the runtime.
 * `invoke_dispatch` scans the table and spawns `command_task` with a shared copy of the managed
 * state. The task fills a `Taken` through `take_all`, following the entry's specs in order, then
 * awaits the body and turns its result into an `Answer`. `Reply` makes sure each invoke is
 * answered once: the first send wins, and its destructor rejects a call that got no answer.
 * `Taken`'s accessors throw `logic_error` for a state or argument that was never put, and the task
 * reports any exception it catches.
 */
#include "commands/dispatcher.hpp"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <utility>

#include "commands/bodies.hpp"
#include "log/log.hpp"

namespace velmor::commands {

namespace {

// Shorthands that keep the table rows on one line: a managed state by name, a required string, an
// optional string and a list of strings.
constexpr TakeSpec st(std::string_view n) { return {TakeKind::State, n}; }
constexpr TakeSpec text(std::string_view k) { return {TakeKind::Text, k}; }
constexpr TakeSpec opt(std::string_view k) { return {TakeKind::OptText, k}; }
constexpr TakeSpec list(std::string_view k) { return {TakeKind::TextList, k}; }

// Answers the call once; a task that ends without answering (its frame destroyed while
// the runtime stops) still rejects it.
class Reply {
 public:
  Reply(std::string command, std::function<void(Answer)> respond)
      : command_(std::move(command)), respond_(std::move(respond)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  // When the task already answered, `done_` is set and this send does nothing; otherwise a frame
  // destroyed mid-await answers, for example, "command stop_sync ended without an answer".
  ~Reply() { send(Answer{false, "command " + command_ + " ended without an answer"}); }

  void send(Answer a) {
    // `exchange` lets only the first caller through, even from two threads at once. A thrown
    // `respond_` is reported and swallowed, because this also runs from the destructor, where an
    // escaping exception would terminate the process.
    if (done_.exchange(true) || !respond_) return;
    try {
      respond_(std::move(a));
    } catch (...) {
      rt::detail::report_task_failure(std::current_exception());
    }
  }

 private:
  std::string command_;
  std::function<void(Answer)> respond_;
  std::atomic<bool> done_{false};
};

rt::Task<void> command_task(const CommandEntry* entry, std::shared_ptr<const ManagedState> state, Invoke invoke) {
  // Declared first, so it is destroyed last: every `co_return` that did not send leaves the
  // destructor's rejection as the answer.
  Reply reply(invoke.command, std::move(invoke.respond));
  // The rejection is sent after the handler. If an answer already went out before the throw,
  // `Reply` drops this second one.
  bool failed = false;
  try {
    Taken taken(std::move(state));
    // Holds the text of the first spec that could not be taken; the body is never run for a
    // refused call.
    std::optional<std::string> refused = take_all(*entry, invoke.payload, taken);
    if (refused) {
      reply.send(Answer{false, std::move(*refused)});
      co_return;
    }
    // An ok value goes out as compact JSON through `answer_json`. An error text goes out unchanged
    // as the rejection.
    Result<Json> r = co_await entry->body(taken);
    if (r)
      reply.send(Answer{true, answer_json(*r)});
    else
      reply.send(Answer{false, r.error()});
  } catch (...) {
    rt::detail::report_task_failure(std::current_exception());
    failed = true;
  }
  if (failed) reply.send(Answer{false, "command " + std::string(entry->name) + " failed inside"});
}

// Maps a state name to its member. An unknown name counts as absent, so a misspelt name in the
// table is refused with `state_not_managed` instead of reaching the body.
bool state_present(const ManagedState& s, std::string_view n) {
  if (n == "app") return s.app != nullptr;
  if (n == "store") return s.store != nullptr;
  if (n == "syncMgr") return s.syncMgr != nullptr;
  if (n == "watcherMgr") return s.watcherMgr != nullptr;
  if (n == "picked") return s.picked != nullptr;
  return false;
}

// For example, key `path`, command `read_local_file` and inner "x" give "invalid args `path` for
// command `read_local_file`: x".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view inner) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(inner);
}

}  // namespace

// Built once on first use; static local initialisation is thread-safe. All 27 names are distinct,
// so the first match in `invoke_dispatch` is the only match. Within a row, the order of the specs
// decides which failure is reported: states come first, so a missing state wins over a bad
// argument.
const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = {
      {"desktop_notify", {st("app"), text("title"), text("body"), opt("path")}, &desktop_notify},
      {"desktop_view_action", {st("app"), text("action")}, &desktop_view_action},
      {"reveal_local_folder", {st("store"), text("gameId"), opt("path")}, &reveal_local_folder},
      {"delete_local_mirror_file",
       {st("app"), st("store"), st("syncMgr"), st("watcherMgr"), text("gameId"), text("path")},
       &delete_local_mirror_file},
      {"write_local_mirror_file",
       {st("app"), st("store"), st("syncMgr"), st("watcherMgr"), text("gameId"), text("path"), text("content"),
        text("encoding"), text("contentHash")},
       &write_local_mirror_file},
      {"read_local_file", {st("store"), text("gameId"), text("path")}, &read_local_file},
      {"new_local_files", {st("store"), st("syncMgr"), text("gameId"), list("cloudPaths")}, &new_local_files},
      {"mirror_file_action",
       {st("store"), st("syncMgr"), st("watcherMgr"), text("gameId"), text("path"), text("cloudHash")},
       &mirror_file_action},
      {"hash_local_mirror_file", {st("store"), text("gameId"), text("path")}, &hash_local_mirror_file},
      {"mark_known_hash", {st("watcherMgr"), text("path"), text("hash")}, &mark_known_hash},
      {"delete_local_file",
       {st("store"), st("syncMgr"), st("watcherMgr"), text("gameId"), text("requestId"), text("path"),
        opt("expectedHash")},
       &delete_local_file},
      {"desktop_open_external", {st("app"), text("url")}, &desktop_open_external},
      {"push_local_edit",
       {st("store"), st("syncMgr"), st("watcherMgr"), text("gameId"), text("requestId"), text("path"),
        text("content"), text("encoding"), opt("expectedHash")},
       &push_local_edit},
      {"request_file", {st("syncMgr"), text("gameId"), text("requestId"), text("path")}, &request_file},
      {"push_local_file_raw", {st("store"), st("syncMgr"), text("gameId"), text("path"), opt("expectedHash")},
       &push_local_file_raw},
      {"update_sync_url", {st("syncMgr"), text("gameId"), text("wsUrl")}, &update_sync_url},
      {"stop_sync", {st("syncMgr"), st("watcherMgr"), text("gameId")}, &stop_sync},
      {"start_sync",
       {st("app"), st("store"), st("syncMgr"), st("watcherMgr"), text("gameId"), text("wsUrl"), opt("engineKind")},
       &start_sync},
      {"list_synced_games", {st("store")}, &list_synced_games},
      {"get_game_link", {st("store"), text("gameId")}, &get_game_link},
      {"unlink_game", {st("store"), st("syncMgr"), st("watcherMgr"), text("gameId")}, &unlink_game},
      {"link_game_to_folder", {st("store"), text("gameId"), text("engineGameName")}, &link_game_to_folder},
      {"select_project_folder", {st("app"), st("picked"), opt("suggestedName")}, &select_project_folder},
      {"pick_workspace_folder", {st("app"), st("picked")}, &pick_workspace_folder},
      {"set_workspace_root", {st("store"), st("picked"), text("path")}, &set_workspace_root},
      {"get_workspace_root", {st("store")}, &get_workspace_root},
      {"default_workspace_root", {}, &default_workspace_root},
  };
  return table;
}

std::string state_not_managed(std::string_view field, std::string_view command) {
  return "state not managed for field `" + std::string(field) + "` on command `" + std::string(command) + "`";
}

// Examples: `5` against "a string" gives "invalid type: integer `5`, expected a string". `true`
// gives "boolean `true`". A string is shown as its quoted JSON dump, with invalid UTF-8 replaced.
// The remaining value types (binary, discarded) are named "bytes".
std::string invalid_type_text(const nlohmann::json& got, std::string_view expected) {
  std::string what;
  switch (got.type()) {
    case nlohmann::json::value_t::null: what = "null"; break;
    case nlohmann::json::value_t::boolean: what = std::string("boolean `") + (got.get<bool>() ? "true" : "false") + "`"; break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: what = "integer `" + got.dump() + "`"; break;
    case nlohmann::json::value_t::number_float: what = "floating point `" + got.dump() + "`"; break;
    case nlohmann::json::value_t::string:
      what = "string " + got.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      break;
    case nlohmann::json::value_t::array: what = "sequence"; break;
    case nlohmann::json::value_t::object: what = "map"; break;
    default: what = "bytes"; break;
  }
  return "invalid type: " + what + ", expected " + std::string(expected);
}

std::optional<std::string> take_all(const CommandEntry& entry,
                                    const std::variant<nlohmann::json, Invoke::Bytes>& payload, Taken& out) {
  // Null when the payload is raw bytes. A bytes payload is refused only once a non-state spec is
  // reached, so entries that take nothing else, such as `default_workspace_root`, accept it.
  const nlohmann::json* args = std::get_if<nlohmann::json>(&payload);
  for (const TakeSpec& take : entry.takes) {
    if (take.kind == TakeKind::State) {
      if (!state_present(out.state(), take.name)) return state_not_managed(take.name, entry.name);
      continue;
    }
    if (!args)
      return invalid_args(take.name, entry.name,
                          "command " + std::string(entry.name) + " expected a value for key " + std::string(take.name) +
                              " but the IPC call used a bytes payload");
    const nlohmann::json* v = nullptr;
    // Arguments that are not an object, for example an array, have no keys, so each required key
    // reports as missing and each optional key comes out empty.
    if (args->is_object()) {
      auto it = args->find(take.name);
      if (it != args->end()) v = &*it;
    }
    // A missing key or a JSON null gives an empty optional for `OptText`. A null for `Text` passes
    // this check and is refused below as "invalid type: null, expected a string".
    if (!v || (take.kind == TakeKind::OptText && v->is_null())) {
      if (take.kind == TakeKind::OptText) {
        out.put(take.name, std::optional<std::string>());
        continue;
      }
      return invalid_args(take.name, entry.name,
                          "command " + std::string(entry.name) + " missing required key " + std::string(take.name));
    }
    switch (take.kind) {
      case TakeKind::Text:
        if (!v->is_string()) return invalid_args(take.name, entry.name, invalid_type_text(*v, "a string"));
        out.put(take.name, v->get<std::string>());
        break;
      case TakeKind::OptText:
        if (!v->is_string()) return invalid_args(take.name, entry.name, invalid_type_text(*v, "a string"));
        out.put(take.name, std::optional<std::string>(v->get<std::string>()));
        break;
      case TakeKind::TextList: {
        // An empty array gives an empty list. The first non-string element refuses the whole list,
        // under the list's key, and nothing of it is put.
        if (!v->is_array()) return invalid_args(take.name, entry.name, invalid_type_text(*v, "a sequence"));
        std::vector<std::string> items;
        items.reserve(v->size());
        for (const auto& e : *v) {
          if (!e.is_string()) return invalid_args(take.name, entry.name, invalid_type_text(e, "a string"));
          items.push_back(e.get<std::string>());
        }
        out.put(take.name, std::move(items));
        break;
      }
      // Never reached: state specs `continue` above.
      case TakeKind::State: break;
    }
  }
  return std::nullopt;
}

// Compact output (indent -1) that never throws on bad UTF-8, because invalid bytes become U+FFFD.
std::string answer_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Linear scan with exact, case-sensitive comparison. The invoke is moved into the task only on a
// match; on a miss it is dropped and `respond` is never called. The task gets its own copy of
// `state_`, which keeps the state alive while the task runs.
bool Dispatcher::invoke_dispatch(Invoke invoke) {
  for (const CommandEntry& entry : table_) {
    if (entry.name != invoke.command) continue;
    runtime_.spawn(command_task(&entry, state_, std::move(invoke)));
    return true;
  }
  return false;
}

// Taken

namespace {
// Throws only for a null pointer. For a state its entry declares, `take_all` has already checked
// that it is not null.
template <class T>
T& need(const std::shared_ptr<T>& p, const char* name) {
  if (!p) throw std::logic_error(std::string("command took no state ") + name);
  return *p;
}
}  // namespace

AppHandle& Taken::app() const { return need(state_->app, "app"); }
// `take_all` checks only `app`, not `app.events`, so a null sink still throws here after `app` was
// taken.
EventSink& Taken::events() const { return need(app().events, "app.events"); }
store::StateStore& Taken::store() const { return need(state_->store, "store"); }
// Returns the shared pointer itself, so a caller can hold the store beyond the call; the null
// check comes first.
const std::shared_ptr<store::StateStore>& Taken::store_ref() const {
  need(state_->store, "store");
  return state_->store;
}
sync::SyncManager& Taken::syncMgr() const { return need(state_->syncMgr, "syncMgr"); }
watcher::WatcherManager& Taken::watcherMgr() const { return need(state_->watcherMgr, "watcherMgr"); }
mirror::PickedFolders& Taken::picked() const { return need(state_->picked, "picked"); }

// Throws for a key that `take_all` never put, meaning a key the entry did not declare.
const Taken::Value& Taken::arg(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end()) throw std::logic_error("command took no argument " + std::string(key));
  return it->second;
}
// `std::get` throws `bad_variant_access` when the key was declared with another kind, for example
// calling `text` on an `opt` key.
const std::string& Taken::text(std::string_view key) const { return std::get<std::string>(arg(key)); }
const std::optional<std::string>& Taken::opt_text(std::string_view key) const {
  return std::get<std::optional<std::string>>(arg(key));
}
const std::vector<std::string>& Taken::text_list(std::string_view key) const {
  return std::get<std::vector<std::string>>(arg(key));
}

}  // namespace velmor::commands
