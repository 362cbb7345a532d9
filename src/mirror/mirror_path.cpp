/*
 * Checks mirror paths and folder names against rules that keep them usable as Windows file names,
 * and builds the text forms the other code uses. validate_segment judges one name. safe_join
 * rejects absolute and backslash paths, runs validate_segment over each name through
 * for_each_name, and joins the canonical form under the root. quote_name renders a name for
 * messages with escapes. validate_game_folder_name checks a single name with quoted errors, and
 * is_binary_content tells text from binary bytes.
 */
#include "mirror/mirror_path.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "mirror/utf8.hpp"
#include "runtime/ascii.hpp"

namespace velmor::mirror {
namespace {

std::string unsupported(std::string_view what) { return std::string(kUnsupportedName) + ": " + std::string(what); }

std::string unsupported_quoted(std::string_view text, std::string_view reason) {
  return std::string(kUnsupportedName) + ": '" + std::string(text) + "' " + std::string(reason);
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Reserved device names; the last six end in superscript one, two and three.
constexpr std::array<std::string_view, 30> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1",    "COM2",     "COM3",       "COM4",       "COM5",       "COM6",
    "COM7", "COM8", "COM9", "LPT1", "LPT2",    "LPT3",     "LPT4",       "LPT5",       "LPT6",       "LPT7",
    "LPT8", "LPT9", "CONIN$", "CONOUT$", "COM\xC2\xB9", "COM\xC2\xB2", "COM\xC2\xB3", "LPT\xC2\xB9",
    "LPT\xC2\xB2", "LPT\xC2\xB3"};

// Control bytes below 0x20 are refused as well.
constexpr std::string_view kForbidden = "<>:\"|?*\\";

// Calls `f` with each name of a mirror path, its "/"-separated pieces without the empty
// ones and ".", until `f` answers false.
template <class F>
void for_each_name(std::string_view rel, F&& f) {
  std::size_t start = 0;
  // Running while start <= size still visits the piece after a final "/": "a//b/" yields a, then
  // b.
  while (start <= rel.size()) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    const std::string_view piece = rel.substr(start, end - start);
    start = end + 1;
    // start moves on before the skip, so empty pieces cannot stall the loop.
    if (piece.empty() || piece == ".") continue;
    if (!f(piece)) return;
  }
}

}  // namespace

Status validate_segment(std::string_view seg) {
  // for_each_name never passes these, so only direct callers such as validate_game_folder_name
  // meet this case.
  if (seg.empty() || seg == ".") return err("empty path segment");
  if (seg == "..") return err("traversal rejected");
  // The limit counts bytes, not characters.
  if (seg.size() > 255) return err(unsupported("name longer than 255 bytes"));
  // NUL is checked before the control-byte loop, so it gets its own message.
  if (seg.find('\0') != std::string_view::npos) return err("NUL in path");
  for (const char ch : seg) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || kForbidden.find(ch) != std::string_view::npos) {
      return err(unsupported_quoted(seg, "has a character Windows does not allow in file names"));
    }
  }
  if (seg.back() == '.' || seg.back() == ' ') {
    return err(unsupported_quoted(seg, "ends with a dot or a space, which Windows strips"));
  }
  // The stem runs up to the first dot: "con.txt" matches "CON" without regard to case and is
  // refused, while "CONSOLE" passes.
  const std::string_view stem = seg.substr(0, seg.find('.'));
  for (const std::string_view reserved : kReservedNames) {
    if (ascii_iequals(stem, reserved)) {
      return err(unsupported_quoted(seg, "is a reserved device name on Windows"));
    }
  }
  return {};
}

Result<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view rel) {
  if (rel.empty()) return err("empty path");
  if (rel[0] == '/' || rel[0] == '\\') return err("absolute path rejected");
  // A drive prefix such as "C:foo" counts as absolute too.
  if (rel.size() >= 2 && is_ascii_letter(rel[0]) && rel[1] == ':') return err("absolute path rejected");
  // Splitting on both separators reports a ".." first: "a\..\b" is traversal, while "a\b" gets the
  // backslash message.
  if (rel.find('\\') != std::string_view::npos) {
    std::size_t start = 0;
    while (start <= rel.size()) {
      const std::size_t end = std::min(rel.find_first_of("/\\", start), rel.size());
      if (rel.substr(start, end - start) == "..") return err("traversal rejected");
      start = end + 1;
    }
    return err(unsupported_quoted(rel, "has a backslash, which Windows treats as a separator"));
  }
  // The scan stops at the first bad name, and that name's error is returned.
  Status names_ok;
  for_each_name(rel, [&](std::string_view name) {
    names_ok = validate_segment(name);
    return names_ok.ok();
  });
  if (!names_ok) return std::move(names_ok).take_error();
  // Joined as text and appended once: appending name by name costs the square of the depth.
  MirrorPath names = canonical_mirror_path(rel);
  // Only "." pieces remain, for example: rel "./." leaves no names.
  if (names.empty()) return err("empty path");
  return root / std::filesystem::path(std::move(names));
}

MirrorPath canonical_mirror_path(std::string_view rel) {
  MirrorPath names;
  // The canonical form is never longer than rel.
  names.reserve(rel.size());
  for_each_name(rel, [&](std::string_view name) {
    if (!names.empty()) names += '/';
    names += name;
    return true;
  });
  return names;
}

std::string quote_name(std::string_view name) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t start = pos;
    // next_utf8 moves pos past one character, and a bad sequence becomes U+FFFD.
    char32_t c = next_utf8(name, pos);
    if (c == kInvalidChar) c = 0xFFFD;
    switch (c) {
      // This continue goes to the next character of the for loop.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (!is_printable_char(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else if (c == 0xFFFD) {
      // The replacement character is written as UTF-8 rather than copying the bad bytes, so the
      // output stays valid UTF-8.
      append_utf8(out, c);
    } else {
      // Printable characters keep their original bytes.
      out.append(name.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

Status validate_game_folder_name(std::string_view name) {
  // Separators are checked first, so "a/b" gets the plain message without validate_segment's
  // detail.
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return err("invalid game folder name " + quote_name(name));
  }
  if (auto ok = validate_segment(name); !ok) {
    return err("invalid game folder name " + quote_name(name) + ": " + ok.error());
  }
  return {};
}

bool is_binary_content(std::string_view bytes) {
  // A NUL byte or invalid UTF-8 anywhere in the bytes given counts as binary.
  if (bytes.find('\0') != std::string_view::npos) return true;
  return !is_valid_utf8(bytes);
}

}  // namespace velmor::mirror
