#include "mirror/predicates.hpp"

#include <locale.h>
#include <wctype.h>

#include "mirror/path_components.hpp"
#include "mirror/utf8.hpp"

namespace velmor::mirror {
namespace {

// Views into the loaded rules, so one body of predicate code serves both an engine's RuleSet and
// the union.
struct Sets {
  const StringSet& allowed_extensions;
  const StringSet& allowed_extensionless_files;
  const StringSet& protected_dirs;
  const StringSet& protected_files;
  const StringSet& sync_readonly_prefixes;
};

Sets sets_for(EngineKind kind) {
  const RuleSet& r = kind == EngineKind::Godot ? sync_rules().godot : sync_rules().web;
  return {r.allowed_extensions, r.allowed_extensionless_files, r.protected_dirs, r.protected_files,
          r.sync_readonly_prefixes};
}

Sets sets_for(std::optional<EngineKind> kind) {
  if (kind) return sets_for(*kind);
  const UnionSets& u = sync_rules().all;
  return {u.allowed_extensions, u.allowed_extensionless_files, u.protected_dirs, u.protected_files,
          u.sync_readonly_prefixes};
}

bool readonly_in(const Sets& s, std::string_view path) { return readonly_by_prefixes(s.sync_readonly_prefixes, path); }

}  // namespace

bool readonly_by_prefixes(const StringSet& prefixes, std::string_view path) {
  ComponentReader reader(path);
  PathComponent first;
  // A path opening with a root, prefix, "." or ".." is never read-only, since its first component
  // is not a name.
  if (!reader.next(first) || first.kind != ComponentKind::Normal) return false;
  if (prefixes.contains(first.text)) return true;
  // The joined names are built once, and only if some entry holds "/"; single-name entries were
  // already settled by the first name.
  std::string joined;
  bool have_joined = false;
  for (const std::string& entry : prefixes) {
    if (entry.find('/') == std::string::npos) continue;
    if (!have_joined) {
      for (const std::string& name : path_component_strings(path)) {
        if (!joined.empty()) joined += '/';
        joined += name;
      }
      have_joined = true;
    }
    // Example: entry "addons/tool" matches "addons/tool" and "addons/tool/x.gd" but not
    // "addons/toolbox/x.gd", because the byte after the entry must be "/".
    if (joined == entry || (joined.size() > entry.size() && joined.compare(0, entry.size(), entry) == 0 &&
                            joined[entry.size()] == '/')) {
      return true;
    }
  }
  return false;
}

namespace {

bool protected_in(const Sets& s, std::string_view path) {
  ComponentReader reader(path);
  for (PathComponent c; reader.next(c);) {
    if (c.kind != ComponentKind::Normal) continue;
    // Every name is tested, not only the first, and byte for byte. Any name beginning with
    // ".godot", such as ".godot_old", protects the whole path.
    if (s.protected_dirs.contains(c.text) || s.protected_files.contains(c.text) || c.text.starts_with(".godot")) {
      return true;
    }
  }
  return false;
}

bool allowed_in(const Sets& s, std::string_view path) {
  const std::string_view name = final_name(path);
  if (has_extension(name)) {
    // Only the extension is lowered, and it is checked against a list lowered at load. "Main.GD"
    // checks "gd"; "a." has the empty extension and is refused.
    const std::string ext = unicode_lower(name_extension(name));
    return !ext.empty() && s.allowed_extensions.contains(ext);
  }
  // A name without an extension, ".gitignore" included, must appear whole in the extensionless
  // list after lowering.
  return s.allowed_extensionless_files.contains(unicode_lower(name));
}

// Byte for byte: "icon.png.IMPORT" is not excluded.
bool is_import_file(std::string_view path) {
  const std::string_view name = final_name(path);
  return has_extension(name) && name_extension(name) == "import";
}

// --- lower-casing -------------------------------------------------------------

locale_t utf8_locale() {
  // Created once; if the C.UTF-8 locale is unavailable it is null, and non-ASCII characters are
  // then left unchanged.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t simple_lower(char32_t c) {
  // ASCII is handled without the locale: 'A'..'Z' move up by 32, the distance to 'a'..'z'.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const locale_t loc = utf8_locale();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
}

bool is_cased(char32_t c) {
  const locale_t loc = utf8_locale();
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (!loc) return false;
  const auto w = static_cast<wint_t>(c);
  // A character counts as cased when the locale classes it as upper or lower, or when either
  // mapping changes it.
  return iswupper_l(w, loc) || iswlower_l(w, loc) || towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

// The characters that the final-sigma rule looks through: apostrophes, the
// word-inner punctuation, combining marks, modifier letters and format controls.
bool is_case_ignorable(char32_t c) {
  switch (c) {
    case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xA8: case 0xAD: case 0xAF:
    case 0xB4: case 0xB7: case 0xB8: case 0x2018: case 0x2019: case 0x2024: case 0x2027:
    case 0xFEFF:
      return true;
    default:
      break;
  }
  return (c >= 0x2B0 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) || (c >= 0x591 && c <= 0x5BD) ||
         (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0x2060 && c <= 0x2064) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xFE20 && c <= 0xFE2F);
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  // Decode once; the final-sigma rule needs the neighbours of each character.
  std::vector<char32_t> cs;
  std::vector<std::string_view> raw;  // the bytes of each invalid piece, kept as they are
  cs.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = next_utf8(text, pos);
    cs.push_back(c);
    // Invalid pieces are queued in order, so the second loop can put back each one's original
    // bytes when it meets kInvalidChar.
    if (c == kInvalidChar) raw.push_back(text.substr(start, pos - start));
  }
  std::string out;
  out.reserve(text.size());
  std::size_t next_raw = 0;
  for (std::size_t i = 0; i < cs.size(); ++i) {
    const char32_t c = cs[i];
    if (c == kInvalidChar) {
      out.append(raw[next_raw++]);
    } else if (c == 0x130) {
      // The one unconditional full mapping that differs from the simple one.
      out += "i\xCC\x87";
    } else if (c == 0x3A3) {
      // Look back past case-ignorable characters to the nearest other one; an invalid piece there
      // counts as uncased.
      std::size_t j = i;
      bool before = false;
      while (j > 0) {
        const char32_t p = cs[--j];
        if (is_case_ignorable(p)) continue;
        before = p != kInvalidChar && is_cased(p);
        break;
      }
      bool after = false;
      for (std::size_t k = i + 1; k < cs.size(); ++k) {
        if (is_case_ignorable(cs[k])) continue;
        after = cs[k] != kInvalidChar && is_cased(cs[k]);
        break;
      }
      // Final sigma is used only when a cased character comes before and none comes after: "ΟΔΟΣ"
      // ends in "ς", while a lone "Σ" or "ΣΑ" gets "σ".
      append_utf8(out, before && !after ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, simple_lower(c));
    }
  }
  return out;
}

bool is_readonly_path(std::optional<EngineKind> kind, std::string_view path) {
  return readonly_in(sets_for(kind), path);
}

bool is_readonly_path_for_engine(EngineKind kind, std::string_view path) {
  return readonly_in(sets_for(kind), path);
}

bool is_protected_path(std::optional<EngineKind> kind, std::string_view path) {
  return protected_in(sets_for(kind), path);
}

bool is_protected_path_for_engine(EngineKind kind, std::string_view path) {
  return protected_in(sets_for(kind), path);
}

bool is_allowed_file(EngineKind kind, std::string_view path) { return allowed_in(sets_for(kind), path); }

bool is_syncable_path(std::optional<EngineKind> kind, std::string_view path) {
  const Sets s = sets_for(kind);
  // The refusals are checked before the allow-list, so a protected or read-only path is refused
  // even with an allowed extension.
  if (protected_in(s, path) || readonly_in(s, path) || is_import_file(path)) return false;
  return allowed_in(s, path);
}

bool should_keep_local_copy(std::optional<EngineKind> kind, std::string_view path, std::string_view local_hash,
                            std::optional<std::string_view> last_synced_hash,
                            std::optional<std::string_view> cloud_hash) {
  if (is_readonly_path(kind, path) || is_import_file(path)) return false;
  // Equal hashes mean the incoming content matches the local file, so nothing would be lost.
  if (cloud_hash && *cloud_hash == local_hash) return false;
  // The local content still equals the last synced content, so there is no local change to
  // preserve.
  if (last_synced_hash && *last_synced_hash == local_hash) return false;
  // Any other case keeps the local copy, including the case where both hashes are absent.
  return true;
}

}  // namespace velmor::mirror
