/*
 * Serializes each sync payload into compact JSON through one overloaded write per type.
 * payload_json emits that object alone, and event_body nests the same object under "payload" after
 * "game_id", so both forms always agree. A per-type size hint presets the writer's capacity. The
 * macro stamps out both public overloads for each payload type. The two emit helpers build a
 * payload, wrap it and pass it to the EventSink under a fixed event name, emitting nothing if
 * serialization fails.
 */
#include "sync/events.hpp"

#include "json/writer.hpp"

namespace velmor::sync {
namespace {

using json::Writer;

void write(Writer& w, const SnapshotStart& p) {
  w.begin_object().key("game_name").string(p.game_name);
  w.key("protocol_version").unsigned_integer(p.protocol_version);
  // An absent total_entries leaves the key out entirely rather than writing null.
  if (p.total_entries) w.key("total_entries").unsigned_integer(*p.total_entries);
  w.end_object();
}

void write(Writer& w, const SnapshotEntry& p) {
  // mtime goes through number() while size goes through unsigned_integer().
  w.begin_object().key("path").string(p.path).key("size").unsigned_integer(p.size).key("mtime").number(p.mtime);
  w.key("content_hash").string(p.content_hash).key("is_binary").boolean(p.is_binary).end_object();
}

// The payload of snapshot_complete is always the empty object "{}".
void write(Writer& w, const SnapshotComplete&) { w.begin_object().end_object(); }

void write(Writer& w, const FileContent& p) {
  w.begin_object().key("request_id").string(p.request_id).key("path").string(p.path);
  w.key("content").string(p.content).key("encoding").string(to_string(p.encoding));
  w.key("content_hash").string(p.content_hash).key("size").unsigned_integer(p.size);
  w.key("is_binary").boolean(p.is_binary).key("truncated").boolean(p.truncated).end_object();
}

void write(Writer& w, const Patch& p) {
  w.begin_object().key("path").string(p.path).key("source").string(to_string(p.source));
  w.key("content_hash").string(p.content_hash).key("size").unsigned_integer(p.size);
  w.key("mtime").number(p.mtime).key("is_binary").boolean(p.is_binary).end_object();
}

void write(Writer& w, const Delete& p) {
  w.begin_object().key("path").string(p.path).key("source").string(to_string(p.source)).end_object();
}

void write(Writer& w, const Ack& p) {
  // The "new_hash" key is always written, and its value is null when there is no hash.
  w.begin_object().key("request_id").string(p.request_id).key("path").string(p.path).key("new_hash");
  if (p.new_hash)
    w.string(*p.new_hash);
  else
    w.null();
  w.end_object();
}

void write(Writer& w, const Conflict& p) {
  w.begin_object().key("request_id").string(p.request_id).key("path").string(p.path);
  w.key("server_hash").string(p.server_hash).key("server_size").unsigned_integer(p.server_size);
  w.key("server_mtime").number(p.server_mtime).end_object();
}

void write(Writer& w, const ErrorMessage& p) {
  w.begin_object();
  // An absent request_id leaves the key out, unlike the null written by Ack and
  // FileMirroredPayload.
  if (p.request_id) w.key("request_id").string(*p.request_id);
  w.key("code").string(p.code).key("message").string(p.message).end_object();
}

void write(Writer& w, const AgentState& p) {
  w.begin_object().key("state").string(to_string(p.state));
  if (p.session_id) w.key("session_id").string(*p.session_id);
  w.end_object();
}

void write(Writer& w, const FileMirroredPayload& p) {
  w.begin_object().key("request_id").string(p.request_id).key("path").string(p.path);
  w.key("content_hash").string(p.content_hash).key("size").unsigned_integer(p.size).key("ok").boolean(p.ok);
  // The "error" key is always present, with null standing in for no error.
  w.key("error");
  if (p.error)
    w.string(*p.error);
  else
    w.null();
  w.end_object();
}

void write(Writer& w, const KeptLocalCopyPayload& p) {
  w.begin_object().key("path").string(p.path).key("copy_path").string(p.copy_path).end_object();
}

template <class P>
std::size_t size_hint(const P&) {
  // Payloads other than FileContent are small and of bounded shape, so a fixed 256-byte start is
  // used.
  return 256;
}
// Content dominates this payload, and an eighth extra leaves room for escaping. For example, 8000
// content bytes give 512 + 8000 + 1000 = 9512.
std::size_t size_hint(const FileContent& p) { return 512 + p.content.size() + p.content.size() / 8; }

template <class P>
Result<std::string> payload(const P& p) {
  Writer w(size_hint(p));
  write(w, p);
  return std::move(w).finish();
}

template <class P>
Result<std::string> envelope(const EventEnvelope<P>& e) {
  // The payload's hint sizes the whole envelope, since the game_id wrapper adds only a few bytes.
  Writer w(size_hint(e.payload));
  w.begin_object().key("game_id").string(e.game_id).key("payload");
  write(w, e.payload);
  w.end_object();
  return std::move(w).finish();
}

}  // namespace

Result<std::string> event_body(const GameIdPayload& body) {
  Writer w;
  w.begin_object().key("game_id").string(body.game_id).end_object();
  return std::move(w).finish();
}

// A new payload type needs a write overload above, a line here and both declarations in the
// header.
#define VELMOR_SYNC_PAYLOAD(T)                                                      \
  Result<std::string> payload_json(const T& p) { return payload(p); }              \
  Result<std::string> event_body(const EventEnvelope<T>& e) { return envelope(e); }
VELMOR_SYNC_PAYLOAD(SnapshotStart)
VELMOR_SYNC_PAYLOAD(SnapshotEntry)
VELMOR_SYNC_PAYLOAD(SnapshotComplete)
VELMOR_SYNC_PAYLOAD(FileContent)
VELMOR_SYNC_PAYLOAD(Patch)
VELMOR_SYNC_PAYLOAD(Delete)
VELMOR_SYNC_PAYLOAD(Ack)
VELMOR_SYNC_PAYLOAD(Conflict)
VELMOR_SYNC_PAYLOAD(ErrorMessage)
VELMOR_SYNC_PAYLOAD(AgentState)
VELMOR_SYNC_PAYLOAD(FileMirroredPayload)
VELMOR_SYNC_PAYLOAD(KeptLocalCopyPayload)
#undef VELMOR_SYNC_PAYLOAD

void emit_kept_local_copy(EventSink& app, std::string_view game_id, std::string_view path,
                          std::string_view copy_path) {
  // The envelope only refers to p and game_id, which both stay alive through the event_body call.
  const KeptLocalCopyPayload p{std::string(path), std::string(copy_path)};
  auto body = event_body(EventEnvelope<KeptLocalCopyPayload>{game_id, p});
  // A failed serialization drops the event silently.
  if (body) app.emit_all("sync://kept_local_copy", std::move(*body));
}

void emit_file_mirrored(EventSink& app, std::string_view game_id, std::string_view request_id,
                        std::string_view path, std::uint64_t size, std::string_view content_hash, bool ok,
                        std::optional<std::string_view> error) {
  FileMirroredPayload p{std::string(request_id), std::string(path), std::string(content_hash), size, ok,
                        std::nullopt};
  // When ok is true, the error stays nullopt and is written as null, even if one was passed. When
  // ok is false and no error is given, the empty string is written instead of null.
  if (!ok) p.error = std::string(error.value_or(""));
  auto body = event_body(EventEnvelope<FileMirroredPayload>{game_id, p});
  if (body) app.emit_all("sync://file_mirrored", std::move(*body));
}

}  // namespace velmor::sync
