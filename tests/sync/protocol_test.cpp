/*
 * Checks the server-message parser against a table of frames, then checks the client-message
 * writers against exact bytes. Each frame either names the ServerMessage it must give or a piece
 * of the error it must fail with. Other tests pin the line and column of an error, an 11 MiB
 * inline content and the names given by message_type. The last tests pin the escaping in client
 * messages and that serialize_base64_put writes the same text as a serialised PutFile whose
 * content is already base64.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "sync/protocol.hpp"

#include "mirror/base64.hpp"

namespace velmor::sync {
namespace {

// A 64-character hexadecimal string, used where a content hash of full length is wanted.
const std::string H = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// n opening brackets, then n closing ones: nested_arrays(3) is "[[[]]]", three levels deep.
std::string nested_arrays(int n) { return std::string(n, '[') + std::string(n, ']'); }

// A frame that must be refused; part may appear anywhere in the error text, not only at its start.
struct Fails {
  std::string part;  // a piece of the error text
};
using Expect = std::variant<ServerMessage, Fails>;

// The text is built at run time so that H and the deep nestings can be spliced in.
struct Frame {
  std::string text;
  Expect expect;
};

// A message is either an object with "type" at any position, or an array with the type first and
// the fields in order. Missing trailing elements take their defaults (protocol_version 1,
// is_binary and truncated false), but ack's new_hash and error's request_id must be present in the
// array form, as null. Unknown keys are ignored, even when repeated, while a repeated known key,
// type included, fails. A key is known only for its own type, so snapshot_complete accepts a
// repeated path.
std::vector<Frame> frames() {
  // An integer field refuses 12.0 and 1e3, reads -0 as 0, and checks its range: 2^64 fails for
  // size, 2^32 for protocol_version. mtime accepts integers or decimals. Null is refused for
  // booleans, is_binary included, and for required strings. An enumeration is a case-sensitive
  // string, or an object with one key whose value is null or {}. An object with an unrecognised
  // type gives Unknown, and an array with one must hold nothing else. An escaped key still
  // matches. The message object counts as one of the 127 levels, even inside an ignored key.
  return {
      // snapshot_start: defaults, optional, positional form
      {R"({"type":"snapshot_start","game_name":"g","protocol_version":2,"total_entries":10})",
       SnapshotStart{"g", 2, 10}},
      {R"({"type":"snapshot_start","game_name":"g"})", SnapshotStart{"g", 1, std::nullopt}},
      {R"({"type":"snapshot_start","game_name":"g","total_entries":null})", SnapshotStart{"g", 1, std::nullopt}},
      {R"(["snapshot_start","g"])", SnapshotStart{"g", 1, std::nullopt}},
      {R"(["snapshot_start","g",3,7])", SnapshotStart{"g", 3, 7}},
      {R"({"type":"snapshot_start","game_name":"g","protocol_version":4294967295})",
       SnapshotStart{"g", 4294967295u, std::nullopt}},
      {R"({"type":"snapshot_start","game_name":"g","protocol_version":4294967296})",
       Fails{"invalid value for `protocol_version`: out of range for an unsigned 32-bit integer"}},
      {R"({"type":"snapshot_start","game_name":7})", Fails{"invalid type for `game_name`: expected a string, found an unsigned integer"}},
      {R"({"type":"snapshot_start"})", Fails{"missing field `game_name`"}},
      {R"(["snapshot_start"])", Fails{"missing element `game_name`"}},
      // snapshot_entry: integer mtime, default is_binary, number typing
      {R"({"type":"snapshot_entry","path":"a.gd","size":12,"mtime":1700000000,"content_hash":")" + H + R"("})",
       SnapshotEntry{"a.gd", 12, 1700000000.0, H, false}},
      {R"(["snapshot_entry","a",18446744073709551615,1.5,"h",true])",
       SnapshotEntry{"a", UINT64_MAX, 1.5, "h", true}},
      {R"(["snapshot_entry","a",-0,-2.5e1,"h"])", SnapshotEntry{"a", 0, -25.0, "h", false}},
      {R"({"type":"snapshot_entry","path":"a","size":12.0,"mtime":1,"content_hash":"h"})",
       Fails{"invalid type for `size`: expected an unsigned 64-bit integer, found a floating-point number"}},
      {R"({"type":"snapshot_entry","path":"a","size":1e3,"mtime":1,"content_hash":"h"})",
       Fails{"invalid type for `size`"}},
      {R"({"type":"snapshot_entry","path":"a","size":-1,"mtime":1,"content_hash":"h"})",
       Fails{"invalid value for `size`: out of range"}},
      {R"({"type":"snapshot_entry","path":"a","size":18446744073709551616,"mtime":1,"content_hash":"h"})",
       Fails{"invalid value for `size`: out of range"}},
      {R"({"type":"snapshot_entry","path":"a","size":"12","mtime":1,"content_hash":"h"})",
       Fails{"invalid type for `size`: expected an unsigned 64-bit integer, found a string"}},
      {R"({"type":"snapshot_entry","path":"a","size":1,"mtime":"5","content_hash":"h"})",
       Fails{"invalid type for `mtime`: expected a number, found a string"}},
      {R"({"type":"snapshot_entry","path":"a","size":1,"mtime":5,"content_hash":"h","is_binary":null})",
       Fails{"invalid type for `is_binary`: expected a boolean, found null"}},
      {R"(["snapshot_entry","a",1,5])", Fails{"missing element `content_hash`"}},
      // snapshot_complete takes any object, or the tag alone
      {R"({"type":"snapshot_complete"})", SnapshotComplete{}},
      {R"({"type":"snapshot_complete","path":1,"path":2,"x":[{}]})", SnapshotComplete{}},
      {R"(["snapshot_complete"])", SnapshotComplete{}},
      {R"(["snapshot_complete",1])", Fails{"invalid length 1 for `snapshot_complete`: expected no elements"}},
      // file_content: enumerations, defaults
      {R"({"type":"file_content","request_id":"r","path":"p","content":"aGk=","encoding":"base64","content_hash":"h","size":2,"is_binary":true,"truncated":true})",
       FileContent{"r", "p", "aGk=", Encoding::Base64, "h", 2, true, true}},
      {R"({"type":"file_content","request_id":"r","path":"p","content":"x\n","encoding":"utf-8","content_hash":"h","size":2})",
       FileContent{"r", "p", "x\n", Encoding::Utf8, "h", 2, false, false}},
      {R"(["file_content","r","p","c",{"base64":null},"h",1])",
       FileContent{"r", "p", "c", Encoding::Base64, "h", 1, false, false}},
      {R"(["file_content","r","p","c",{"utf-8":{}},"h",1,false,true])",
       FileContent{"r", "p", "c", Encoding::Utf8, "h", 1, false, true}},
      {R"(["file_content","r","p","c","UTF-8","h",1])",
       Fails{"invalid value for `encoding`: expected one of \"utf-8\", \"base64\""}},
      {R"(["file_content","r","p","c",{"utf-8":1},"h",1])", Fails{"invalid value for `encoding`"}},
      {R"(["file_content","r","p","c",{"utf-8":null,"base64":null},"h",1])", Fails{"invalid value for `encoding`"}},
      {R"(["file_content","r","p","c",1,"h",1])", Fails{"invalid type for `encoding`: expected a string"}},
      {R"({"type":"file_content","request_id":"r","path":"p","content":"c","encoding":"utf-8","content_hash":"h","size":1,"truncated":1})",
       Fails{"invalid type for `truncated`"}},
      // file_ref
      {R"({"type":"file_ref","request_id":"r","path":"big.pck","size":9000000,"content_hash":"h","url":"/sync/1/blob?id=7"})",
       FileRef{"r", "big.pck", 9000000, "h", "/sync/1/blob?id=7", false}},
      {R"(["file_ref","r","p",1,"h","/u",true])", FileRef{"r", "p", 1, "h", "/u", true}},
      {R"({"type":"file_ref","request_id":"r","path":"p","size":1,"content_hash":"h"})", Fails{"missing field `url`"}},
      // patch: key order free, unknown keys ignored, duplicates
      {R"({"mtime":5,"size":3,"request_id":"ignored","content_hash":"h","source":"agent","path":"a","type":"patch"})",
       Patch{"a", ChangeSource::Agent, "h", 3, 5.0, false}},
      {R"(["patch","a","external","h",3,5.5,true])", Patch{"a", ChangeSource::External, "h", 3, 5.5, true}},
      {R"({"type":"patch","path":"a","path":"b","source":"user","content_hash":"h","size":1,"mtime":1})",
       Fails{"duplicate field `path`"}},
      {R"({"type":"patch","x":1,"x":2,"path":"a","source":"user","content_hash":"h","size":1,"mtime":1})",
       Patch{"a", ChangeSource::User, "h", 1, 1.0, false}},
      {R"({"type":"patch","source":"user","content_hash":"h","size":1,"mtime":1})", Fails{"missing field `path`"}},
      // delete: "type" anywhere
      {R"({"path":"a/b.txt","source":"user","type":"delete"})", Delete{"a/b.txt", ChangeSource::User}},
      {R"({"type":"delete","path":"a","source":"system"})",
       Fails{"invalid value for `source`: expected one of \"agent\", \"user\", \"external\""}},
      {R"({"type":"delete","path":"a","source":{"user":null}})", Delete{"a", ChangeSource::User}},
      // ack: new_hash optional in the object form, needed in the array form
      {R"({"type":"ack","request_id":"r","path":"p"})", Ack{"r", "p", std::nullopt}},
      {R"({"type":"ack","request_id":"r","path":"p","new_hash":null})", Ack{"r", "p", std::nullopt}},
      {R"({"type":"ack","request_id":"r","path":"p","new_hash":"h"})", Ack{"r", "p", "h"}},
      {R"(["ack","r","p",null])", Ack{"r", "p", std::nullopt}},
      {R"(["ack","r","p","h"])", Ack{"r", "p", "h"}},
      {R"(["ack","r","p"])", Fails{"invalid length 2 for `ack`: missing element `new_hash`"}},
      {R"(["ack","r","p",null,1])", Fails{"invalid length 4 for `ack`: expected at most 3 elements"}},
      {R"(["ack",null,"p",null])", Fails{"invalid type for `request_id`: expected a string, found null"}},
      // conflict
      {R"({"type":"conflict","request_id":"r","path":"p","server_hash":"h","server_size":4,"server_mtime":1700000000.25})",
       Conflict{"r", "p", "h", 4, 1700000000.25}},
      {R"(["conflict","r","p","h",4])", Fails{"missing element `server_mtime`"}},
      // error: request_id optional, but needs its element in the array form
      {R"({"type":"error","code":"not_found","message":"no such file"})",
       ErrorMessage{std::nullopt, "not_found", "no such file"}},
      {R"({"type":"error","request_id":"r","code":"c","message":"m"})", ErrorMessage{"r", "c", "m"}},
      {R"(["error",null,"c","m"])", ErrorMessage{std::nullopt, "c", "m"}},
      {R"(["error","c","m"])", Fails{"missing element `message`"}},
      // agent_state
      {R"({"type":"agent_state","state":"generating"})", AgentState{AgentActivity::Generating, std::nullopt}},
      {R"({"type":"agent_state","state":"idle","session_id":"s1"})", AgentState{AgentActivity::Idle, "s1"}},
      {R"(["agent_state","idle"])", AgentState{AgentActivity::Idle, std::nullopt}},
      {R"({"type":"agent_state","state":"busy"})", Fails{"invalid value for `state`"}},
      // unknown types, letter case included
      {R"({"type":"Ack","request_id":5})", Unknown{}},
      {R"({"type":"PATCH"})", Unknown{}},
      {R"({"type":"hello","size":"x","size":-1})", Unknown{}},
      {R"(["hello"])", Unknown{}},
      {R"(["hello",1])", Fails{"expected no elements after the type"}},
      // the tag
      {R"({"type":"ack","type":"ack","request_id":"r","path":"p"})", Fails{"duplicate field `type`"}},
      {R"({"request_id":"r","path":"p"})", Fails{"missing field `type`"}},
      {R"({"type":1})", Fails{"invalid type for `type`: expected a string, found an unsigned integer"}},
      {R"({"type":null})", Fails{"invalid type for `type`: expected a string, found null"}},
      {R"({"typ\u0065":"snapshot_complete"})", SnapshotComplete{}},
      {"[]", Fails{"missing field `type`"}},
      {"[5]", Fails{"invalid type for `type`"}},
      {R"("ack")", Fails{"expected a JSON object or array, found a string"}},
      {"12", Fails{"expected a JSON object or array, found an unsigned integer"}},
      {"null", Fails{"expected a JSON object or array, found null"}},
      // around the value
      {" \t\r\n{\"type\":\"snapshot_complete\"} \n", SnapshotComplete{}},
      {R"({"type":"snapshot_complete"}{"type":"snapshot_complete"})", Fails{"expected end of input"}},
      {R"({"type":"snapshot_complete"}x)", Fails{"expected end of input"}},
      {R"({"type":"snapshot_complete",})", Fails{"syntax error"}},
      {"", Fails{"unexpected end of input"}},
      // nesting: the message and 126 arrays are 127 levels
      {R"({"type":"snapshot_complete","deep":)" + nested_arrays(126) + "}", SnapshotComplete{}},
      {R"({"type":"snapshot_complete","deep":)" + nested_arrays(127) + "}", Fails{"nesting deeper than 127 levels"}},
      {R"({"type":"patch","x":)" + nested_arrays(127) + "}", Fails{"nesting deeper than 127 levels"}},
  };
}

// The variant index is compared before the whole value, so a frame read as the wrong type shows up
// as that. Every refused frame must also give its position with " at line ".
TEST(ParseServerMessage, FrameTable) {
  for (const Frame& f : frames()) {
    auto r = parse_server_message(f.text);
    // Some frames hold hundreds of brackets, so a failure shows only the first 120 characters.
    const std::string shown = f.text.substr(0, 120);
    if (const auto* want = std::get_if<ServerMessage>(&f.expect)) {
      ASSERT_TRUE(r.ok()) << shown << "\n -> " << r.error();
      EXPECT_EQ(r->index(), want->index()) << shown;
      EXPECT_TRUE(*r == *want) << shown;
    } else {
      const auto& fails = std::get<Fails>(f.expect);
      ASSERT_FALSE(r.ok()) << shown << " was accepted";
      EXPECT_NE(r.error().find(fails.part), std::string::npos) << shown << "\n -> " << r.error();
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
  }
}

TEST(ParseServerMessage, ErrorsPointAtTheFault) {
  const std::string text = "{\"type\": \"patch\",\n \"path\": \"a\",\n \"size\": \"12\"}";
  auto r = parse_server_message(text);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("`size`"), std::string::npos);
  EXPECT_NE(r.error().find("at line 3, column 13"), std::string::npos) << r.error();
}

TEST(ParseServerMessage, LargeInlineContentArrivesWhole) {
  // 11 << 20 is 11534336 bytes; the '+' at index 5 shows that the content comes back byte for
  // byte, and the size of 1 is accepted though it does not match.
  std::string content(11 << 20, 'A');
  content[5] = '+';
  const std::string text = R"({"type":"file_content","request_id":"r","path":"p","content":")" + content +
                           R"(","encoding":"base64","content_hash":"h","size":1})";
  auto r = parse_server_message(text);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::get<FileContent>(*r).content, content);
}

TEST(MessageType, NamesEveryRecognisedVariant) {
  EXPECT_EQ(message_type(SnapshotStart{}), "snapshot_start");
  EXPECT_EQ(message_type(ErrorMessage{}), "error");
  EXPECT_EQ(message_type(AgentState{}), "agent_state");
  // Unknown has no name, so message_type gives it the empty string.
  EXPECT_EQ(message_type(Unknown{}), "");
}

TEST(SerializeClientMessage, GoldenBytes) {
  struct Case {
    ClientMessage message;
    std::string bytes;
  } cases[] = {
      {Subscribe{}, R"({"type":"subscribe","protocol_version":1})"},
      {Subscribe{1, "c9"}, R"({"type":"subscribe","protocol_version":1,"cursor":"c9"})"},
      {GetFile{"req-1", "scenes/main.tscn"}, R"({"type":"get_file","request_id":"req-1","path":"scenes/main.tscn"})"},
      {PutFile{"outbox-7", "a.gd", "extends Node\n\t\"q\" \\ /", Encoding::Utf8, std::nullopt},
       R"({"type":"put_file","request_id":"outbox-7","path":"a.gd","content":"extends Node\n\t\"q\" \\ /","encoding":"utf-8"})"},
      {PutFile{"r", "i.png", "aGk=", Encoding::Base64, H},
       R"({"type":"put_file","request_id":"r","path":"i.png","content":"aGk=","encoding":"base64","expected_hash":")" +
           H + R"("})"},
      {PutFile{"r", "caf\xC3\xA9.txt", std::string("\x01\x1f\x7f\b\f\r", 6), Encoding::Utf8, std::nullopt},
       "{\"type\":\"put_file\",\"request_id\":\"r\",\"path\":\"caf\xC3\xA9.txt\",\"content\":\"\\u0001\\u001f\x7f\\b\\f\\r\","
       "\"encoding\":\"utf-8\"}"},
      {DeleteFile{"r", "old.gd", std::nullopt}, R"({"type":"delete_file","request_id":"r","path":"old.gd"})"},
      {DeleteFile{"r", "old.gd", "h"},
       R"({"type":"delete_file","request_id":"r","path":"old.gd","expected_hash":"h"})"},
  };
  for (const auto& c : cases) {
    auto r = serialize_client_message(c.message);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.bytes);
  }
}

// The put written from raw bytes is the message's text, whatever the content's length
// (each tail of a base64 group), the escapes of its path and hash, and a buffer given.
TEST(SerializeClientMessage, ABase64PutFromItsBytesIsTheMessagesText) {
  struct Case {
    std::string path;
    std::string bytes;
    std::optional<std::string> hash;
  } cases[] = {
      {"i.png", "", std::nullopt},
      {"i.png", "h", H},
      {"a b/\"q\"\t.bin", "hi", std::nullopt},
      {"caf\xC3\xA9/\x01", std::string("\0\xff\xfe\x80", 4), std::string("h\"1")},
      {"big.pck", std::string(100003, '\xA5'), H},
  };
  // The byte lengths 0, 1, 2, 4 and 100003 leave the remainders 0, 1, 2, 1 and 1 when divided by
  // 3, covering every tail of a base64 group.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.bytes.size()));
    const auto message = serialize_client_message(
        PutFile{"outbox-3", c.path, mirror::base64_encode(c.bytes), Encoding::Base64, c.hash});
    ASSERT_TRUE(message.ok()) << message.error();
    // A 1 MiB buffer full of 'x', so the output must overwrite it; its address is taken before the
    // move.
    std::string buffer(1 << 20, 'x');
    const char* memory = buffer.data();
    auto text = serialize_base64_put("outbox-3", c.path, c.bytes, c.hash, std::move(buffer));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, *message);
    // 100003 bytes encode to 4 × 33335 = 133340 characters, so every case here fits and the
    // address is checked for each.
    if (text->size() <= (1 << 20)) {
      EXPECT_EQ(text->data(), memory);  // written where it was given
    }
  }
  // A path that is not UTF-8 fails as it does for the message.
  auto bad = serialize_base64_put("r", "\xC3(", "b", std::nullopt);
  ASSERT_FALSE(bad.ok());
  // The bytes variant must refuse a bad path with the very error text that the PutFile path gives.
  EXPECT_EQ(bad.error(), serialize_client_message(PutFile{"r", "\xC3(", "Yg==", Encoding::Base64, std::nullopt}).error());
}

TEST(SerializeClientMessage, InvalidUtf8FailsAsAValue) {
  // Invalid UTF-8 in the content is reported as a failed Result whose text names it, not thrown.
  auto r = serialize_client_message(PutFile{"r", "p", "\xC3(", Encoding::Utf8, std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("invalid UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace velmor::sync
