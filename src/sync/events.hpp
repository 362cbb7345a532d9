#pragma once
// The bodies of the "sync://" events and the two emit operations other modules call.
// Every body is compact JSON with its keys in a fixed order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/event_sink.hpp"
#include "runtime/result.hpp"
#include "sync/protocol.hpp"

namespace velmor::sync {

// Body of "sync://connected", "sync://disconnected", "sync://degraded", "sync://auth_expired".
struct GameIdPayload {
  std::string game_id;
};

struct FileMirroredPayload {
  std::string request_id;
  std::string path;
  std::string content_hash;
  std::uint64_t size = 0;
  bool ok = false;
  std::optional<std::string> error;  // written as null when absent
};

struct KeptLocalCopyPayload {
  std::string path;
  std::string copy_path;
};

// {game_id, payload}: the body of every other sync event. Holds references only; the
// payload may be a large server record.
template <class P>
struct EventEnvelope {
  std::string_view game_id;
  const P& payload;
};

Result<std::string> event_body(const GameIdPayload& body);

// The payload object alone, as the event writes it.
Result<std::string> payload_json(const SnapshotStart& p);
Result<std::string> payload_json(const SnapshotEntry& p);
Result<std::string> payload_json(const SnapshotComplete& p);
Result<std::string> payload_json(const FileContent& p);
Result<std::string> payload_json(const Patch& p);
Result<std::string> payload_json(const Delete& p);
Result<std::string> payload_json(const Ack& p);
Result<std::string> payload_json(const Conflict& p);
Result<std::string> payload_json(const ErrorMessage& p);
Result<std::string> payload_json(const AgentState& p);
Result<std::string> payload_json(const FileMirroredPayload& p);
Result<std::string> payload_json(const KeptLocalCopyPayload& p);

Result<std::string> event_body(const EventEnvelope<SnapshotStart>& e);
Result<std::string> event_body(const EventEnvelope<SnapshotEntry>& e);
Result<std::string> event_body(const EventEnvelope<SnapshotComplete>& e);
Result<std::string> event_body(const EventEnvelope<FileContent>& e);
Result<std::string> event_body(const EventEnvelope<Patch>& e);
Result<std::string> event_body(const EventEnvelope<Delete>& e);
Result<std::string> event_body(const EventEnvelope<Ack>& e);
Result<std::string> event_body(const EventEnvelope<Conflict>& e);
Result<std::string> event_body(const EventEnvelope<ErrorMessage>& e);
Result<std::string> event_body(const EventEnvelope<AgentState>& e);
Result<std::string> event_body(const EventEnvelope<FileMirroredPayload>& e);
Result<std::string> event_body(const EventEnvelope<KeptLocalCopyPayload>& e);

// Emits "sync://kept_local_copy". A failed emit is ignored.
void emit_kept_local_copy(EventSink& app, std::string_view game_id, std::string_view path,
                          std::string_view copy_path);

// Emits "sync://file_mirrored": `error` null when ok. A failed emit is ignored.
void emit_file_mirrored(EventSink& app, std::string_view game_id, std::string_view request_id,
                        std::string_view path, std::uint64_t size, std::string_view content_hash, bool ok,
                        std::optional<std::string_view> error);

}  // namespace velmor::sync
