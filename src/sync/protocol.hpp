#pragma once
// The sync wire protocol: one JSON object per WebSocket text frame. Client messages are
// written in a fixed key order; server messages are read strictly (exact tags and keys,
// typed values, a positional array form) into one of twelve variants.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.hpp"
#include "runtime/result.hpp"

namespace velmor::sync {

enum class Encoding { Utf8, Base64 };
enum class ChangeSource { Agent, User, External };
enum class AgentActivity { Idle, Generating };

std::string_view to_string(Encoding e);       // "utf-8", "base64"
std::string_view to_string(ChangeSource s);   // "agent", "user", "external"
std::string_view to_string(AgentActivity a);  // "idle", "generating"

// ---- client messages ----------------------------------------------------------------

struct Subscribe {
  std::uint32_t protocol_version = 1;
  std::optional<std::string> cursor;
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};

struct GetFile {
  std::string request_id;
  std::string path;
  friend bool operator==(const GetFile&, const GetFile&) = default;
};

struct PutFile {
  std::string request_id;
  std::string path;
  std::string content;
  Encoding encoding = Encoding::Utf8;
  std::optional<std::string> expected_hash;
  friend bool operator==(const PutFile&, const PutFile&) = default;
};

struct DeleteFile {
  std::string request_id;
  std::string path;
  std::optional<std::string> expected_hash;
  friend bool operator==(const DeleteFile&, const DeleteFile&) = default;
};

using ClientMessage = std::variant<Subscribe, GetFile, PutFile, DeleteFile>;

// A file edit: what the outbox keeps and the service answers.
inline bool is_edit(const ClientMessage& m) {
  return std::holds_alternative<PutFile>(m) || std::holds_alternative<DeleteFile>(m);
}

// The message as compact JSON; fails only when a string is not valid UTF-8. The text is
// written into `buffer`'s memory when one is given (see json::Writer).
Result<std::string> serialize_client_message(const ClientMessage& message, std::string buffer = {});

// The text of the base64 PutFile whose content is the base64 of `bytes`, byte for byte
// what serialize_client_message gives for it, with the base64 written in place: one
// buffer, where the message would take one for its content and one for the text.
Result<std::string> serialize_base64_put(std::string_view request_id, std::string_view path,
                                         std::string_view bytes, const std::optional<std::string>& expected_hash,
                                         std::string buffer = {});

// ---- server messages ----------------------------------------------------------------

struct SnapshotStart {
  std::string game_name;
  std::uint32_t protocol_version = 1;
  std::optional<std::uint32_t> total_entries;
  friend bool operator==(const SnapshotStart&, const SnapshotStart&) = default;
};

struct SnapshotEntry {
  std::string path;
  std::uint64_t size = 0;
  double mtime = 0;
  std::string content_hash;
  bool is_binary = false;
  friend bool operator==(const SnapshotEntry&, const SnapshotEntry&) = default;
};

struct SnapshotComplete {
  friend bool operator==(const SnapshotComplete&, const SnapshotComplete&) = default;
};

struct FileContent {
  std::string request_id;
  std::string path;
  std::string content;
  Encoding encoding = Encoding::Utf8;
  std::string content_hash;
  std::uint64_t size = 0;
  bool is_binary = false;
  bool truncated = false;
  friend bool operator==(const FileContent&, const FileContent&) = default;
};

struct FileRef {
  std::string request_id;
  std::string path;
  std::uint64_t size = 0;
  std::string content_hash;
  std::string url;
  bool is_binary = false;
  friend bool operator==(const FileRef&, const FileRef&) = default;
};

struct Patch {
  std::string path;
  ChangeSource source = ChangeSource::Agent;
  std::string content_hash;
  std::uint64_t size = 0;
  double mtime = 0;
  bool is_binary = false;
  friend bool operator==(const Patch&, const Patch&) = default;
};

struct Delete {
  std::string path;
  ChangeSource source = ChangeSource::Agent;
  friend bool operator==(const Delete&, const Delete&) = default;
};

struct Ack {
  std::string request_id;
  std::string path;
  std::optional<std::string> new_hash;
  friend bool operator==(const Ack&, const Ack&) = default;
};

struct Conflict {
  std::string request_id;
  std::string path;
  std::string server_hash;
  std::uint64_t server_size = 0;
  double server_mtime = 0;
  friend bool operator==(const Conflict&, const Conflict&) = default;
};

struct ErrorMessage {
  std::optional<std::string> request_id;
  std::string code;
  std::string message;
  friend bool operator==(const ErrorMessage&, const ErrorMessage&) = default;
};

struct AgentState {
  AgentActivity state = AgentActivity::Idle;
  std::optional<std::string> session_id;
  friend bool operator==(const AgentState&, const AgentState&) = default;
};

// A message of a type this program does not know; dropped by the dispatch.
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

using ServerMessage = std::variant<SnapshotStart, SnapshotEntry, SnapshotComplete, FileContent, FileRef, Patch,
                                   Delete, Ack, Conflict, ErrorMessage, AgentState, Unknown>;

// The wire "type" of a recognised message ("snapshot_start", ..., "agent_state");
// empty for Unknown.
std::string_view message_type(const ServerMessage& message);

// Reads one text frame. The error describes the first fault, with line and column.
Result<ServerMessage> parse_server_message(std::string_view text);

// The reading step inside parse_server_message: one JSON value (taken over, so that
// long strings move rather than copy) into a message. `text` is what it was read from,
// for the positions in error texts.
Result<ServerMessage> deserialize_server_message(json::Value value, std::string_view text);

Result<Encoding> deserialize_encoding(const json::Value& value, std::string_view text);
Result<ChangeSource> deserialize_change_source(const json::Value& value, std::string_view text);
Result<AgentActivity> deserialize_agent_activity(const json::Value& value, std::string_view text);

}  // namespace velmor::sync
