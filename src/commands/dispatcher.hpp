#pragma once
// The one handler the shell calls for every invoke of an application command: it picks
// the command by its exact name and starts that command's task on the runtime. The task
// takes the managed state and the arguments in the command's order, runs the body and
// answers the call exactly once.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/managed_state.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace velmor::commands {

using Json = nlohmann::ordered_json;

// ok: `text` is the JSON text of the value ("null" for none). Otherwise `text` is the
// error text, which the shell hands to the web client as a JSON string.
struct Answer {
  bool ok = false;
  std::string text;
};

// One invoke as the shell hands it over. The shell's arguments are a JSON object, or a
// raw byte payload that every command refuses.
struct Invoke {
  using Bytes = std::vector<std::uint8_t>;
  std::string command;
  std::variant<nlohmann::json, Bytes> payload;
  std::function<void(Answer)> respond;  // called exactly once, from a worker thread
};

// What a command's task takes, in order: a managed state by its name, or an argument by
// its key.
enum class TakeKind { State, Text, OptText, TextList };
struct TakeSpec {
  TakeKind kind;
  std::string_view name;
};

// The values one task took. Accessors for something the command did not declare are a
// programming fault and throw.
class Taken {
 public:
  explicit Taken(std::shared_ptr<const ManagedState> state) : state_(std::move(state)) {}

  AppHandle& app() const;
  EventSink& events() const;
  store::StateStore& store() const;
  const std::shared_ptr<store::StateStore>& store_ref() const;
  sync::SyncManager& syncMgr() const;
  watcher::WatcherManager& watcherMgr() const;
  mirror::PickedFolders& picked() const;

  const std::string& text(std::string_view key) const;
  const std::optional<std::string>& opt_text(std::string_view key) const;
  const std::vector<std::string>& text_list(std::string_view key) const;

  // Used by the dispatcher while taking.
  using Value = std::variant<std::string, std::optional<std::string>, std::vector<std::string>>;
  void put(std::string_view key, Value v) { args_.insert_or_assign(std::string(key), std::move(v)); }
  const ManagedState& state() const { return *state_; }

 private:
  const Value& arg(std::string_view key) const;
  std::shared_ptr<const ManagedState> state_;
  std::map<std::string, Value, std::less<>> args_;
};

// A body answers the JSON of its result (null for none) or an error text.
using Body = rt::Task<Result<Json>> (*)(const Taken&);

struct CommandEntry {
  std::string_view name;
  std::vector<TakeSpec> takes;
  Body body;
};

// The 27 commands in dispatch order.
const std::vector<CommandEntry>& command_table();

// Takes every entry of `entry` from the state and the payload; the first that cannot be
// taken gives the rejection text, and nothing after it is taken.
std::optional<std::string> take_all(const CommandEntry& entry,
                                    const std::variant<nlohmann::json, Invoke::Bytes>& payload, Taken& out);

// The shell's text for a state the command needs that is not managed.
std::string state_not_managed(std::string_view field, std::string_view command);

// The shell's text of a JSON value that has the wrong type: "invalid type: {}, expected {}".
std::string invalid_type_text(const nlohmann::json& got, std::string_view expected);

// The JSON text of an answer value; invalid UTF-8 in a text becomes U+FFFD.
std::string answer_json(const Json& value);

class Dispatcher {
 public:
  // `table` must outlive the dispatcher; the product uses command_table().
  Dispatcher(rt::Runtime& runtime, std::shared_ptr<const ManagedState> state,
             const std::vector<CommandEntry>& table = command_table())
      : runtime_(runtime), state_(std::move(state)), table_(table) {}

  // True once the command's task is started; false, with the invoke dropped, for a name
  // that matches no command. Never waits.
  bool invoke_dispatch(Invoke invoke);

 private:
  rt::Runtime& runtime_;
  std::shared_ptr<const ManagedState> state_;
  const std::vector<CommandEntry>& table_;
};

}  // namespace velmor::commands
