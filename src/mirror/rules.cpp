/*
 * Reads the two embedded sync-rule documents into rule sets and builds the combined rules once per
 * process. parse_rules_spec accepts an object with eight named fields, or an array of eight values
 * in kFields order. It refuses duplicate keys, wrong types and out-of-range integers, and reports
 * each fault as error text. parse_rules_document aborts the program on such an error, then lowers
 * the extension lists, keeps protected names as written and trims "/" from read-only prefixes.
 * load_sync_rules merges the Godot and web sets into the union and takes the smaller inline limit.
 */
#include "mirror/rules.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "mirror/predicates.hpp"

namespace velmor::mirror {
namespace {

using nlohmann::json;

// This order is the positional order of the array form and the order in which the fields are read.
constexpr std::array<const char*, 8> kFields = {
    "version",        "inline_max_bytes", "allowed_extensions",     "allowed_extensionless_files",
    "protected_dirs", "protected_files",  "sync_readonly_prefixes", "hidden_file_basenames"};

// A fault found while reading; turned into the error text at the top.
struct Fault {
  std::string text;
};

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // A string is shown through dump, so it keeps its JSON quotes and escapes.
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::uint64_t read_unsigned(const json& v, std::uint64_t max, const char* expected) {
  // Example: a version of 4294967296 exceeds the u32 limit and gives "invalid value: integer
  // `4294967296`, expected u32"; 3.0 is a float and gives an invalid type.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) throw Fault{"invalid value: integer `" + v.dump() + "`, expected " + expected};
    return n;
  }
  if (v.is_number_integer()) {
    // nlohmann keeps non-negative literals unsigned, so this is negative.
    throw Fault{"invalid value: integer `" + v.dump() + "`, expected " + expected};
  }
  throw Fault{"invalid type: " + describe(v) + ", expected " + expected};
}

std::vector<std::string> read_texts(const json& v) {
  if (!v.is_array()) throw Fault{"invalid type: " + describe(v) + ", expected a sequence"};
  std::vector<std::string> out;
  out.reserve(v.size());
  // The first non-string element stops the read, and no partial list is returned.
  for (const json& e : v) {
    if (!e.is_string()) throw Fault{"invalid type: " + describe(e) + ", expected a string"};
    out.push_back(e.get<std::string>());
  }
  return out;
}

RulesSpec read_fields(const std::array<const json*, 8>& f) {
  RulesSpec doc;
  // Fields are read in kFields order, so the fault reported is the one in the earliest bad field.
  doc.version = static_cast<std::uint32_t>(read_unsigned(*f[0], std::numeric_limits<std::uint32_t>::max(), "u32"));
  doc.inline_max_bytes = read_unsigned(*f[1], std::numeric_limits<std::uint64_t>::max(), "u64");
  doc.allowed_extensions = read_texts(*f[2]);
  doc.allowed_extensionless_files = read_texts(*f[3]);
  doc.protected_dirs = read_texts(*f[4]);
  doc.protected_files = read_texts(*f[5]);
  doc.sync_readonly_prefixes = read_texts(*f[6]);
  doc.hidden_file_basenames = read_texts(*f[7]);
  return doc;
}

[[noreturn]] void malformed(std::string_view name, const std::string& why) {
  // A fault of the build itself: stop, the way every such fault stops the program.
  std::fprintf(stderr, "%.*s is malformed: %s\n", static_cast<int>(name.size()), name.data(), why.c_str());
  std::fflush(stderr);
  // abort ends the process without unwinding, so the message is flushed first.
  std::abort();
}

StringSet lowered(const std::vector<std::string>& in) {
  StringSet out;
  // Entries that are equal after lowering collapse into one.
  for (const auto& s : in) out.insert(unicode_lower(s));
  return out;
}

StringSet as_written(const std::vector<std::string>& in) { return StringSet(in.begin(), in.end()); }

}  // namespace

// Any kind other than Godot reports as "Web".
std::string_view engine_kind_name(EngineKind kind) { return kind == EngineKind::Godot ? "Godot" : "Web"; }

Result<RulesSpec> parse_rules_spec(std::string_view text) {
  try {
    // nlohmann keeps the last of two equal keys; a duplicate is a fault here.
    std::vector<std::vector<std::string>> keys;
    // Each open object gets its own list of seen keys, pushed and popped with that object, so the
    // same key in two nested objects is no fault.
    const json::parser_callback_t on_event = [&keys](int depth, json::parse_event_t ev, json& parsed) {
      if (ev == json::parse_event_t::object_start) {
        keys.emplace_back();
      } else if (ev == json::parse_event_t::object_end) {
        keys.pop_back();
      } else if (ev == json::parse_event_t::key && !keys.empty()) {
        auto& seen = keys.back();
        const auto& k = parsed.get_ref<const std::string&>();
        for (const auto& s : seen) {
          // Thrown from inside the parser; it leaves json::parse and is caught below as a Fault.
          if (s == k) throw Fault{"duplicate field `" + k + "`"};
        }
        seen.push_back(k);
      }
      // Returning true keeps every value, so the parsed document is complete.
      return true;
    };
    const json doc = json::parse(text.begin(), text.end(), on_event);
    std::array<const json*, 8> fields{};
    if (doc.is_object()) {
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        // Every named field must be present; keys beyond the eight are not looked at.
        const auto it = doc.find(kFields[i]);
        if (it == doc.end()) throw Fault{std::string("missing field `") + kFields[i] + "`"};
        fields[i] = &*it;
      }
    } else if (doc.is_array()) {
      // The array form must have exactly eight elements, taken by position.
      if (doc.size() < kFields.size()) {
        throw Fault{"invalid length " + std::to_string(doc.size()) + ", expected struct RulesSpec with 8 elements"};
      }
      if (doc.size() > kFields.size()) {
        throw Fault{"invalid length " + std::to_string(doc.size()) + ", expected fewer elements in array"};
      }
      for (std::size_t i = 0; i < kFields.size(); ++i) fields[i] = &doc[i];
    } else {
      throw Fault{"invalid type: " + describe(doc) + ", expected struct RulesSpec"};
    }
    return read_fields(fields);
  } catch (const Fault& f) {
    return err(f.text);
  } catch (const json::exception& e) {
    // Syntax errors from the parser pass their own message on.
    return err(e.what());
  }
}

RuleSet parse_rules_document(std::string_view name, std::string_view text) {
  auto doc = parse_rules_spec(text);
  // A malformed document ends the program here, so this function only returns complete rule sets.
  if (!doc) malformed(name, doc.error());
  RuleSet set;
  set.allowed_extensions = lowered(doc->allowed_extensions);
  set.allowed_extensionless_files = lowered(doc->allowed_extensionless_files);
  // Protected names stay as written, so their matching is case-sensitive, unlike the lowered
  // allow-lists.
  set.protected_dirs = as_written(doc->protected_dirs);
  set.protected_files = as_written(doc->protected_files);
  for (std::string entry : doc->sync_readonly_prefixes) {
    while (!entry.empty() && entry.back() == '/') entry.pop_back();
    set.sync_readonly_prefixes.insert(std::move(entry));
  }
  set.inline_max_bytes = doc->inline_max_bytes;
  return set;
}

StringSet union_string_sets(const StringSet& a, const StringSet& b) {
  StringSet out = a;
  out.insert(b.begin(), b.end());
  return out;
}

SyncRules load_sync_rules() {
  SyncRules r;
  r.godot = parse_rules_document("sync_rules.json", godot_rules_text());
  r.web = parse_rules_document("sync_rules.web.json", web_rules_text());
  r.all.allowed_extensions = union_string_sets(r.godot.allowed_extensions, r.web.allowed_extensions);
  r.all.allowed_extensionless_files =
      union_string_sets(r.godot.allowed_extensionless_files, r.web.allowed_extensionless_files);
  r.all.protected_dirs = union_string_sets(r.godot.protected_dirs, r.web.protected_dirs);
  r.all.protected_files = union_string_sets(r.godot.protected_files, r.web.protected_files);
  r.all.sync_readonly_prefixes = union_string_sets(r.godot.sync_readonly_prefixes, r.web.sync_readonly_prefixes);
  // The union uses the smaller of the two inline limits.
  r.inline_max_bytes = std::min(r.godot.inline_max_bytes, r.web.inline_max_bytes);
  return r;
}

const SyncRules& load_sync_rules_once() {
  // A function-local static: built once, other first readers wait for it.
  static const SyncRules rules = load_sync_rules();
  return rules;
}

}  // namespace velmor::mirror
