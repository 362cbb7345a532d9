#pragma once
// The embedded sync rules: which names may sync, which are protected, which are
// engine-owned, and the inline size limit. Built once per process on first use.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "runtime/result.hpp"

namespace velmor::mirror {

enum class EngineKind { Godot, Web };

// "Godot" or "Web".
std::string_view engine_kind_name(EngineKind kind);

// Hash set of texts that answers look-ups by string_view without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// One rule document as read, fields in document order.
struct RulesSpec {
  std::uint32_t version = 0;
  std::uint64_t inline_max_bytes = 0;
  std::vector<std::string> allowed_extensions;
  std::vector<std::string> allowed_extensionless_files;
  std::vector<std::string> protected_dirs;
  std::vector<std::string> protected_files;
  std::vector<std::string> sync_readonly_prefixes;
  std::vector<std::string> hidden_file_basenames;
};

// One compiled document. The allow-lists hold lower-cased entries; the read-only
// entries have their trailing "/" removed.
struct RuleSet {
  StringSet allowed_extensions;
  StringSet allowed_extensionless_files;
  StringSet protected_dirs;
  StringSet protected_files;
  StringSet sync_readonly_prefixes;
  std::uint64_t inline_max_bytes = 0;
};

// The union of both documents' sets; it has no inline limit of its own.
struct UnionSets {
  StringSet allowed_extensions;
  StringSet allowed_extensionless_files;
  StringSet protected_dirs;
  StringSet protected_files;
  StringSet sync_readonly_prefixes;
};

struct SyncRules {
  RuleSet godot;
  RuleSet web;
  UnionSets all;
  std::uint64_t inline_max_bytes = 0;  // the smaller of the two documents' limits
};

// The process-wide rules, built on the first call from whichever thread comes
// first; every later call returns the same value. A malformed embedded document
// stops the program.
const SyncRules& load_sync_rules_once();
inline const SyncRules& sync_rules() { return load_sync_rules_once(); }

// The pieces of the build, exposed for tests.
SyncRules load_sync_rules();
RuleSet parse_rules_document(std::string_view name, std::string_view text);
Result<RulesSpec> parse_rules_spec(std::string_view text);
StringSet union_string_sets(const StringSet& a, const StringSet& b);

// The embedded bytes of "sync_rules.json" and "sync_rules.web.json".
std::string_view godot_rules_text();
std::string_view web_rules_text();

}  // namespace velmor::mirror
