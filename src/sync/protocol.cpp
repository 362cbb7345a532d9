/*
 * Writes client messages as compact JSON and reads server messages from a parsed JSON value into
 * the ServerMessage variant. Reading takes the "type" tag from an object key or from the first
 * element of an array, and turns it into an index into kTypeNames. decode_by_type then hands the
 * remaining entries to decode_record, along with Field descriptors that pair each wire key with a
 * member and a presence rule. Each value passes through a decode_into overload that checks its
 * JSON kind and range, and every fault carries a position in the original text. Writing uses
 * json::Writer with a fixed key order per message.
 */
#include "sync/protocol.hpp"

#include <array>
#include <limits>
#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mirror/base64.hpp"

namespace velmor::sync {
namespace {

using json::Kind;
using json::Value;

// Position i here is variant index i of ServerMessage, and both message_type and decode_by_type
// depend on that. Unknown, index 11, has no name, so a new variant means changing this table, the
// switch and the variant together.
constexpr std::array<std::string_view, 11> kTypeNames = {
    "snapshot_start", "snapshot_entry", "snapshot_complete", "file_content", "file_ref", "patch",
    "delete",         "ack",            "conflict",          "error",        "agent_state"};

// The error position is the end of the offending value within `text`, which is why every decoder
// carries the original text along.
Err fault(std::string_view text, const Value& at, std::string_view what) {
  return err(json::error_at(text, at.end(), what));
}

Err wrong_kind(std::string_view text, std::string_view key, std::string_view expected, const Value& v) {
  return fault(text, v,
               "invalid type for `" + std::string(key) + "`: expected " + std::string(expected) + ", found " +
                   json::kind_name(v.kind()));
}

// ---- typed values ---------------------------------------------------------------------

Status decode_into(std::string& out, Value& v, std::string_view key, std::string_view text) {
  // Moving the string out leaves `v` moved-from, which is why the decoders take Value& and not
  // const Value&.
  if (!v.is(Kind::String)) return wrong_kind(text, key, "a string", v);
  out = std::move(v.as_string());
  return {};
}

// Out-of-range and wrong-type faults differ. A Float counts as out of range when
// integral_literal() holds, and as the wrong type otherwise. An Unsigned above U's max is out of
// range, so 4294967296 for a uint32 field gives "out of range for an unsigned 32-bit integer". A
// nonzero Negative such as -5 also breaks to the range fault.
template <class U>
Status decode_unsigned(U& out, Value& v, std::string_view key, std::string_view text, std::string_view bits) {
  auto expected = [&] { return "an unsigned " + std::string(bits) + "-bit integer"; };
  switch (v.kind()) {
    case Kind::Unsigned:
      if (v.as_unsigned() <= std::numeric_limits<U>::max()) {
        out = static_cast<U>(v.as_unsigned());
        return {};
      }
      break;
    case Kind::Negative:
      // "-0" is written without fraction or exponent and is 0
      if (v.as_negative() == 0) {
        out = 0;
        return {};
      }
      break;
    case Kind::Float:
      if (!v.integral_literal()) return wrong_kind(text, key, expected(), v);
      break;
    default: return wrong_kind(text, key, expected(), v);
  }
  return fault(text, v, "invalid value for `" + std::string(key) + "`: out of range for " + expected());
}

Status decode_into(std::uint32_t& out, Value& v, std::string_view key, std::string_view text) {
  return decode_unsigned(out, v, key, text, "32");
}
Status decode_into(std::uint64_t& out, Value& v, std::string_view key, std::string_view text) {
  return decode_unsigned(out, v, key, text, "64");
}

// Any numeric kind is accepted and converted through as_double with no range check, so an integer
// 5 becomes 5.0.
Status decode_into(double& out, Value& v, std::string_view key, std::string_view text) {
  switch (v.kind()) {
    case Kind::Unsigned:
    case Kind::Negative:
    case Kind::Float: out = v.as_double(); return {};
    default: return wrong_kind(text, key, "a number", v);
  }
}

Status decode_into(bool& out, Value& v, std::string_view key, std::string_view text) {
  if (!v.is(Kind::Bool)) return wrong_kind(text, key, "a boolean", v);
  out = v.as_bool();
  return {};
}

// Names match exactly and are case-sensitive. The object form needs exactly one member, whose key
// is a known name and whose value is null or an empty object. So {"base64": null} gives Base64,
// while {"base64": 1}, or an object with two members, gives the invalid-value fault.
template <class E, std::size_t N>
Result<E> decode_enum(const Value& v, std::string_view text, std::string_view key,
                      const std::array<std::pair<std::string_view, E>, N>& values) {
  auto expected = [&] {
    std::string s = "one of";
    // Traced for kEncodings: i=0 appends ` "utf-8"`, then i=1 appends `, "base64"`, and the
    // closing quote follows each name, giving `one of "utf-8", "base64"`.
    for (std::size_t i = 0; i < N; ++i) s += (i ? ", \"" : " \"") + std::string(values[i].first) + "\"";
    return s;
  };
  auto lookup = [&](std::string_view s) -> const E* {
    for (auto& [name, e] : values)
      if (name == s) return &e;
    return nullptr;
  };
  if (v.is(Kind::String)) {
    if (const E* e = lookup(v.as_string())) return *e;
    return fault(text, v, "invalid value for `" + std::string(key) + "`: expected " + expected());
  }
  // The externally tagged form: {"utf-8": null} or {"utf-8": {}}.
  if (v.is(Kind::Object)) {
    const json::Object& o = v.as_object();
    if (o.size() == 1) {
      const Value& inner = o[0].value;
      const bool unit = inner.is(Kind::Null) || (inner.is(Kind::Object) && inner.as_object().empty());
      if (const E* e = lookup(o[0].key); e && unit) return *e;
    }
    return fault(text, v, "invalid value for `" + std::string(key) + "`: expected " + expected());
  }
  return wrong_kind(text, key, "a string", v);
}

constexpr std::array<std::pair<std::string_view, Encoding>, 2> kEncodings = {
    {{"utf-8", Encoding::Utf8}, {"base64", Encoding::Base64}}};
constexpr std::array<std::pair<std::string_view, ChangeSource>, 3> kSources = {
    {{"agent", ChangeSource::Agent}, {"user", ChangeSource::User}, {"external", ChangeSource::External}}};
constexpr std::array<std::pair<std::string_view, AgentActivity>, 2> kActivities = {
    {{"idle", AgentActivity::Idle}, {"generating", AgentActivity::Generating}}};

template <class E, std::size_t N>
Status decode_enum_into(E& out, Value& v, std::string_view key, std::string_view text,
                        const std::array<std::pair<std::string_view, E>, N>& values) {
  auto r = decode_enum(v, text, key, values);
  if (!r) return std::move(r).take_error();
  out = *r;
  return {};
}

Status decode_into(Encoding& out, Value& v, std::string_view key, std::string_view text) {
  return decode_enum_into(out, v, key, text, kEncodings);
}
Status decode_into(ChangeSource& out, Value& v, std::string_view key, std::string_view text) {
  return decode_enum_into(out, v, key, text, kSources);
}
Status decode_into(AgentActivity& out, Value& v, std::string_view key, std::string_view text) {
  return decode_enum_into(out, v, key, text, kActivities);
}

// JSON null sets the member to nullopt. A key that is left out is never visited, so its member
// keeps the nullopt from the record's value-initialisation.
template <class T>
Status decode_into(std::optional<T>& out, Value& v, std::string_view key, std::string_view text) {
  if (v.is(Kind::Null)) {
    out.reset();
    return {};
  }
  T t{};
  if (Status s = decode_into(t, v, key, text); !s) return s;
  out = std::move(t);
  return {};
}

// ---- records --------------------------------------------------------------------------

enum class Presence { Required, Defaulted, Optional };

// Presence matters only in the object form. A Required key that is absent is a fault. A Defaulted
// or Optional key that is absent leaves the member as `R rec{}` made it. Optional differs only in
// that the member must be a std::optional.
template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
  Presence presence;
};

template <class R, class T>
constexpr Field<R, T> required(std::string_view n, T R::*m) {
  return {n, m, Presence::Required};
}
template <class R, class T>
constexpr Field<R, T> defaulted(std::string_view n, T R::*m) {
  return {n, m, Presence::Defaulted};
}
template <class R, class T>
constexpr Field<R, std::optional<T>> optional(std::string_view n, std::optional<T> R::*m) {
  return {n, m, Presence::Optional};
}

// What follows the tag: the object's other entries, or the array's other elements.
struct Held {
  // The whole message value, tag included: the tag sits at element 0 in the array form, and the
  // "type" member is skipped in the object form.
  Value& whole;
  // The matched wire name, or empty when the tag names no known type.
  std::string_view type;
  std::string_view text;
};

// Fills a record from the held entries. `min_elements`: how many elements the array
// form needs at least (the rest are trailing keys that may be left off).
template <class R, class... F>
Result<ServerMessage> decode_record(Held h, std::size_t min_elements, const F&... fields) {
  // In the object form, keys may come in any order and keys matching no field are ignored. In the
  // array form, elements follow the order of `fields`, starting after the tag.
  constexpr std::size_t n_fields = sizeof...(F);
  R rec{};
  Status st;
  if (h.whole.is(Kind::Object)) {
    // seen[i] belongs to the i-th field of the pack. It catches a key repeated in the object,
    // which the reader lets through.
    std::array<bool, n_fields> seen{};
    for (json::Member& m : h.whole.as_object()) {
      if (m.key == "type") continue;
      std::size_t i = 0;
      // The fold runs the lambda once per field, in pack order, and `i` tracks the field's
      // position. `st` is always ok at the start of each member, because any fault returns at once
      // below.
      bool matched = false;
      (
          [&] {
            if (!matched && m.key == fields.name) {
              matched = true;
              if (seen[i])
                st = fault(h.text, m.value, "duplicate field `" + std::string(fields.name) + "`");
              else {
                seen[i] = true;
                st = decode_into(rec.*(fields.member), m.value, fields.name, h.text);
              }
            }
            ++i;
          }(),
          ...);
      // The scan stops at the first bad member, so the error names the earliest fault in the text.
      if (!st) return std::move(st).take_error();
    }
    std::size_t i = 0;
    (
        [&] {
          // The `st &&` guard keeps only the first missing Required field's fault, positioned at
          // the end of the whole object.
          if (st && !seen[i] && fields.presence == Presence::Required)
            st = fault(h.text, h.whole, "missing field `" + std::string(fields.name) + "`");
          ++i;
        }(),
        ...);
    if (!st) return std::move(st).take_error();
    return ServerMessage(std::move(rec));
  }

  // Only objects and arrays reach this point, because deserialize_server_message rejects every
  // other kind before decoding.
  json::Array& elems = h.whole.as_array();
  // The tag was found at element 0, so the array is non-empty and this cannot underflow.
  const std::size_t given = elems.size() - 1;
  // SnapshotStart has three fields, so ["snapshot_start","g",1,5,6] gives 4 > 3 and fails here.
  if (given > n_fields)
    return fault(h.text, h.whole,
                 "invalid length " + std::to_string(given) + " for `" + std::string(h.type) + "`: expected at most " +
                     std::to_string(n_fields) + " elements after the type");
  // The fold picks the field at position `given`, which is the first one absent.
  // ["delete","a.txt"] gives 1 < 2 and the error names `source`.
  if (given < min_elements) {
    std::size_t i = 0;
    std::string_view missing;
    ((i++ == given ? (void)(missing = fields.name) : (void)0), ...);
    return fault(h.text, h.whole,
                 "invalid length " + std::to_string(given) + " for `" + std::string(h.type) + "`: missing element `" +
                     std::string(missing) + "`");
  }
  std::size_t i = 0;
  (
      [&] {
        // Fields past `given` keep their value-initialised defaults.
        if (st && i < given) st = decode_into(rec.*(fields.member), elems[1 + i], fields.name, h.text);
        ++i;
      }(),
      ...);
  if (!st) return std::move(st).take_error();
  return ServerMessage(std::move(rec));
}

// SnapshotComplete and Unknown: any object, or an array holding the tag only.
template <class R>
Result<ServerMessage> decode_empty(Held h) {
  // Object keys are not checked at all. Any element after the tag is a length fault, which names
  // "unknown type" when the tag matched nothing.
  if (h.whole.is(Kind::Array) && h.whole.as_array().size() > 1)
    return fault(h.text, h.whole,
                 "invalid length " + std::to_string(h.whole.as_array().size() - 1) + " for `" +
                     std::string(h.type.empty() ? "unknown type" : h.type) + "`: expected no elements after the type");
  return ServerMessage(R{});
}

// The case numbers are kTypeNames positions. The second argument counts the leading fields the
// array form must hold.
Result<ServerMessage> decode_by_type(std::size_t index, Held h) {
  switch (index) {
    case 0:
      return decode_record<SnapshotStart>(h, 1, required("game_name", &SnapshotStart::game_name),
                                          defaulted("protocol_version", &SnapshotStart::protocol_version),
                                          optional("total_entries", &SnapshotStart::total_entries));
    case 1:
      return decode_record<SnapshotEntry>(
          h, 4, required("path", &SnapshotEntry::path), required("size", &SnapshotEntry::size),
          required("mtime", &SnapshotEntry::mtime), required("content_hash", &SnapshotEntry::content_hash),
          defaulted("is_binary", &SnapshotEntry::is_binary));
    case 2: return decode_empty<SnapshotComplete>(h);
    case 3:
      return decode_record<FileContent>(
          h, 6, required("request_id", &FileContent::request_id), required("path", &FileContent::path),
          required("content", &FileContent::content), required("encoding", &FileContent::encoding),
          required("content_hash", &FileContent::content_hash), required("size", &FileContent::size),
          defaulted("is_binary", &FileContent::is_binary), defaulted("truncated", &FileContent::truncated));
    case 4:
      return decode_record<FileRef>(h, 5, required("request_id", &FileRef::request_id),
                                    required("path", &FileRef::path), required("size", &FileRef::size),
                                    required("content_hash", &FileRef::content_hash), required("url", &FileRef::url),
                                    defaulted("is_binary", &FileRef::is_binary));
    case 5:
      return decode_record<Patch>(h, 5, required("path", &Patch::path), required("source", &Patch::source),
                                  required("content_hash", &Patch::content_hash), required("size", &Patch::size),
                                  required("mtime", &Patch::mtime), defaulted("is_binary", &Patch::is_binary));
    case 6: return decode_record<Delete>(h, 2, required("path", &Delete::path), required("source", &Delete::source));
    case 7:
      // new_hash may be left out of an object, but the array form needs all three elements, so an
      // ack without a hash must give null there.
      return decode_record<Ack>(h, 3, required("request_id", &Ack::request_id), required("path", &Ack::path),
                                optional("new_hash", &Ack::new_hash));
    case 8:
      return decode_record<Conflict>(h, 5, required("request_id", &Conflict::request_id),
                                     required("path", &Conflict::path), required("server_hash", &Conflict::server_hash),
                                     required("server_size", &Conflict::server_size),
                                     required("server_mtime", &Conflict::server_mtime));
    case 9:
      // request_id may be left out of an object, but it comes first by position, so the array form
      // always needs it, possibly as null.
      return decode_record<ErrorMessage>(h, 3, optional("request_id", &ErrorMessage::request_id),
                                         required("code", &ErrorMessage::code),
                                         required("message", &ErrorMessage::message));
    case 10:
      return decode_record<AgentState>(h, 1, required("state", &AgentState::state),
                                       optional("session_id", &AgentState::session_id));
    default: return decode_empty<Unknown>(h);
  }
}

// ---- writing ------------------------------------------------------------------------

void write_fields(json::Writer& w, const Subscribe& m) {
  // protocol_version is always written, and cursor only when it is set.
  w.key("type").string("subscribe").key("protocol_version").unsigned_integer(m.protocol_version);
  if (m.cursor) w.key("cursor").string(*m.cursor);
}

void write_fields(json::Writer& w, const GetFile& m) {
  w.key("type").string("get_file").key("request_id").string(m.request_id).key("path").string(m.path);
}

// A put's keys before its content, and after it.
void write_put_head(json::Writer& w, std::string_view request_id, std::string_view path) {
  // The put_file keys before the content. serialize_base64_put shares this function, which keeps
  // its text identical to serialize_client_message.
  w.key("type").string("put_file").key("request_id").string(request_id).key("path").string(path);
}
void write_put_tail(json::Writer& w, Encoding encoding, const std::optional<std::string>& expected_hash) {
  w.key("encoding").string(to_string(encoding));
  if (expected_hash) w.key("expected_hash").string(*expected_hash);
}

void write_fields(json::Writer& w, const PutFile& m) {
  write_put_head(w, m.request_id, m.path);
  // Base64 text is ours (the encoder's alphabet only): nothing in it to escape.
  w.key("content");
  // UTF-8 content goes through string(), which escapes it and can fail on invalid UTF-8.
  if (m.encoding == Encoding::Base64) {
    w.plain_string(m.content);
  } else {
    w.string(m.content);
  }
  write_put_tail(w, m.encoding, m.expected_hash);
}

void write_fields(json::Writer& w, const DeleteFile& m) {
  w.key("type").string("delete_file").key("request_id").string(m.request_id).key("path").string(m.path);
  if (m.expected_hash) w.key("expected_hash").string(*m.expected_hash);
}

}  // namespace

// Every value other than Base64 writes "utf-8".
std::string_view to_string(Encoding e) { return e == Encoding::Base64 ? "base64" : "utf-8"; }

std::string_view to_string(ChangeSource s) {
  switch (s) {
    case ChangeSource::Agent: return "agent";
    case ChangeSource::User: return "user";
    case ChangeSource::External: return "external";
  }
  // This is reached only for a value outside the three enumerators.
  return "agent";
}

std::string_view to_string(AgentActivity a) { return a == AgentActivity::Generating ? "generating" : "idle"; }

// `room` is only the initial size handed to the Writer: 160 bytes for keys and punctuation, plus a
// put's string lengths.
Result<std::string> serialize_client_message(const ClientMessage& message, std::string buffer) {
  // Room for the whole text up front: a put's content is megabytes.
  std::size_t room = 160;
  if (const auto* put = std::get_if<PutFile>(&message)) {
    room += put->request_id.size() + put->path.size() + put->content.size() +
            (put->expected_hash ? put->expected_hash->size() : 0);
  }
  json::Writer w(room, std::move(buffer));
  w.begin_object();
  std::visit([&](const auto& m) { write_fields(w, m); }, message);
  w.end_object();
  return std::move(w).finish();
}

Result<std::string> serialize_base64_put(std::string_view request_id, std::string_view path,
                                         std::string_view bytes, const std::optional<std::string>& expected_hash,
                                         std::string buffer) {
  // Every 3 bytes become 4 characters, rounded up, so 10 bytes give (10+2)/3*4 = 16.
  const std::size_t content = (bytes.size() + 2) / 3 * 4;
  const std::size_t hash = expected_hash ? expected_hash->size() : 0;
  json::Writer head(256 + request_id.size() + path.size() + hash + content, std::move(buffer));
  head.begin_object();
  write_put_head(head, request_id, path);
  head.key("content");
  // The head is finished with its object still open, so the text ends right after the "content"
  // key. The value and the closing brace are then added by hand.
  auto text = std::move(head).finish();
  // A head failure, such as invalid UTF-8 in request_id or path, ends the call before any base64
  // work is done.
  if (!text) return text;
  text->push_back('"');
  mirror::base64_append(*text, bytes);
  text->push_back('"');
  // The tail writer starts with no object, so its text begins at the "encoding" key. The comma
  // before it and the final brace are pushed by hand below.
  json::Writer tail(64 + hash);
  write_put_tail(tail, Encoding::Base64, expected_hash);
  auto rest = std::move(tail).finish();
  if (!rest) return std::move(rest).take_error();
  // The order is head, content, comma, encoding and expected_hash, then the brace. This matches
  // write_fields for a base64 PutFile byte for byte.
  text->push_back(',');
  text->append(*rest);
  text->push_back('}');
  return text;
}

std::string_view message_type(const ServerMessage& message) {
  const std::size_t i = message.index();
  // Unknown is index 11, past the table, so it gets an empty view.
  return i < kTypeNames.size() ? kTypeNames[i] : std::string_view();
}

Result<Encoding> deserialize_encoding(const json::Value& value, std::string_view text) {
  return decode_enum(value, text, "encoding", kEncodings);
}
Result<ChangeSource> deserialize_change_source(const json::Value& value, std::string_view text) {
  return decode_enum(value, text, "source", kSources);
}
Result<AgentActivity> deserialize_agent_activity(const json::Value& value, std::string_view text) {
  return decode_enum(value, text, "state", kActivities);
}

Result<ServerMessage> deserialize_server_message(json::Value value, std::string_view text) {
  const Value* tag = nullptr;
  // The reader allows duplicate keys, so a repeated "type" is caught here. Other keys are left to
  // decode_record.
  if (value.is(Kind::Object)) {
    for (const json::Member& m : value.as_object()) {
      if (m.key != "type") continue;
      if (tag) return fault(text, m.value, "duplicate field `type`");
      if (!m.value.is(Kind::String)) return wrong_kind(text, "type", "a string", m.value);
      tag = &m.value;
    }
  } else if (value.is(Kind::Array)) {
    const json::Array& a = value.as_array();
    if (!a.empty()) {
      if (!a[0].is(Kind::String)) return wrong_kind(text, "type", "a string", a[0]);
      tag = &a[0];
    }
  } else {
    return fault(text, value,
                 std::string("invalid type: expected a JSON object or array, found ") + json::kind_name(value.kind()));
  }
  if (!tag) return fault(text, value, "missing field `type`");

  const std::string& type = tag->as_string();
  std::size_t index = kTypeNames.size();
  // Names in kTypeNames are distinct, so at most one matches. No match leaves index 11, which
  // decode_by_type's default turns into Unknown.
  for (std::size_t i = 0; i < kTypeNames.size(); ++i)
    if (kTypeNames[i] == type) index = i;
  const std::string_view known = index < kTypeNames.size() ? kTypeNames[index] : std::string_view();
  return decode_by_type(index, Held{value, known, text});
}

Result<ServerMessage> parse_server_message(std::string_view text) {
  json::ReadOptions options;
  // The message decides which duplicates are faults: "type" and record keys.
  options.allow_duplicate_keys = true;
  // Deeper nesting than 127 fails in json::read, before any decoding.
  options.max_depth = 127;
  auto value = json::read(text, options);
  if (!value) return std::move(value).take_error();
  return deserialize_server_message(std::move(*value), text);
}

}  // namespace velmor::sync
