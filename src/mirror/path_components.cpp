/*
 * Splits Windows-shaped UTF-8 path text into components without copying. parse_prefix finds a
 * leading verbatim, UNC, device or drive prefix and its byte length. ComponentReader then emits
 * that prefix and any root from its two-slot head before cutting the remainder at separators. Each
 * component's text is a view into the caller's string, so that string must outlive the reader and
 * every result except those of path_component_strings. The other helpers are single passes of a
 * reader (all components, the plain names, or the last name), and the extension helpers work on
 * one name alone.
 */
#include "mirror/path_components.hpp"

#include "mirror/utf8.hpp"

namespace velmor::mirror {
namespace {

// After a verbatim prefix only "\" separates, so "a/b" stays one piece.
bool is_sep(char c, bool verbatim) { return c == '\\' || (!verbatim && c == '/'); }

// The text up to the next separator, and what follows that separator.
std::pair<std::string_view, std::string_view> next_piece(std::string_view p, bool verbatim) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (is_sep(p[i], verbatim)) return {p.substr(0, i), p.substr(i + 1)};
  }
  // With no separator the whole text is the piece and nothing follows, which ends the caller's
  // loop.
  return {p, {}};
}

bool is_drive(std::string_view p) {
  if (p.size() < 2 || p[1] != ':') return false;
  const char c = p[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

struct Prefix {
  PrefixKind kind = PrefixKind::None;
  std::size_t len = 0;
  std::string_view a, b;
};

// Matches `pat` at `at`, "/" counting as "\" within the first eight bytes.
bool matches_at(std::string_view path, std::size_t at, std::string_view pat) {
  if (at + pat.size() > path.size()) return false;
  for (std::size_t k = 0; k < pat.size(); ++k) {
    char c = path[at + k];
    // Example: "//srv/sh" matches the "\\" opener, while a "/" at byte 8 or later never matches
    // "\".
    if (c == '/' && at + k < 8) c = '\\';
    if (c != pat[k]) return false;
  }
  return true;
}

Prefix parse_prefix(std::string_view path) {
  Prefix p;
  if (matches_at(path, 0, "\\\\")) {
    // A verbatim prefix means something else once "/" is used in it.
    const bool verbatim = matches_at(path, 2, "?\\") && path.substr(0, 4).find('/') == std::string_view::npos;
    if (verbatim) {
      if (matches_at(path, 4, "UNC\\")) {
        auto [server, rest] = next_piece(path.substr(8), true);
        auto [share, tail] = next_piece(rest, true);
        p.kind = PrefixKind::VerbatimUnc;
        p.a = server;
        p.b = share;
        // Example "\\?\UNC\srv\sh\x": server "srv", share "sh", len 8+3+1+2 = 14, leaving "\x" for
        // the root. Without a share, the separator after the server stays in the rest and becomes
        // the root.
        p.len = 8 + server.size() + (share.empty() ? 0 : 1 + share.size());
        return p;
      }
      auto [name, rest] = next_piece(path.substr(4), true);
      if (name.size() == 2 && is_drive(name)) {
        p.kind = PrefixKind::VerbatimDisk;
        p.a = name;
        // Example "\\?\C:\x": the prefix is the six bytes "\\?\C:" and "\x" is left for the root.
        p.len = 6;
      } else {
        p.kind = PrefixKind::Verbatim;
        p.a = name;
        p.len = 4 + name.size();
      }
      return p;
    }
    if (matches_at(path, 2, ".\\")) {
      auto [name, rest] = next_piece(path.substr(4), false);
      p.kind = PrefixKind::DeviceNs;
      p.a = name;
      p.len = 4 + name.size();
      return p;
    }
    auto [server, rest] = next_piece(path.substr(2), false);
    auto [share, tail] = next_piece(rest, false);
    // A UNC prefix needs both names, so "\\srv" alone gets no prefix and reads as a root followed
    // by the name "srv".
    if (!server.empty() && !share.empty()) {
      p.kind = PrefixKind::Unc;
      p.a = server;
      p.b = share;
      p.len = 2 + server.size() + 1 + share.size();
    }
    return p;
  }
  if (is_drive(path)) {
    p.kind = PrefixKind::Disk;
    p.a = path.substr(0, 2);
    p.len = 2;
  }
  return p;
}

PathComponent plain(ComponentKind kind, std::string_view text) { return {kind, text, PrefixKind::None, {}, {}}; }

bool is_verbatim(PrefixKind k) {
  return k == PrefixKind::Verbatim || k == PrefixKind::VerbatimUnc || k == PrefixKind::VerbatimDisk;
}

}  // namespace

ComponentReader::ComponentReader(std::string_view path) {
  const Prefix prefix = parse_prefix(path);
  verbatim_ = is_verbatim(prefix.kind);
  rest_ = path.substr(prefix.len);
  bool rooted = false;
  if (prefix.kind != PrefixKind::None) {
    head_[head_count_++] = {ComponentKind::Prefix, path.substr(0, prefix.len), prefix.kind, prefix.a, prefix.b};
  }
  // Example "C:\x": Disk prefix "C:", then Root "\", then the name "x"; "C:x" has a prefix but no
  // root.
  if (!rest_.empty() && (rest_[0] == '/' || rest_[0] == '\\')) {
    head_[head_count_++] = plain(ComponentKind::Root, rest_.substr(0, 1));
    rest_.remove_prefix(1);
    rooted = true;
  } else if (prefix.kind == PrefixKind::Unc || prefix.kind == PrefixKind::DeviceNs) {
    // A share or device stands for its own root.
    head_[head_count_++] = plain(ComponentKind::Root, {});
    rooted = true;
  }
  // So "C:." drops its "." and only a bare relative path like "./a" reports CurDir.
  first_ = prefix.kind == PrefixKind::None && !rooted;
}

bool ComponentReader::next(PathComponent& out) {
  if (head_pos_ < head_count_) {
    out = head_[head_pos_++];
    return true;
  }
  while (!rest_.empty()) {
    auto [piece, tail] = next_piece(rest_, verbatim_);
    rest_ = tail;
    // Doubled and trailing separators give empty pieces, which are skipped and do not use up the
    // first-piece slot.
    if (piece.empty()) continue;
    const bool first = first_;
    first_ = false;
    if (piece == ".") {
      // Example "./a/./b": CurDir, "a", "b"; the inner "." vanishes, while ".." is always kept.
      if (!first) continue;
      out = plain(ComponentKind::CurDir, piece);
    } else if (piece == "..") {
      out = plain(ComponentKind::ParentDir, piece);
    } else {
      out = plain(ComponentKind::Normal, piece);
    }
    return true;
  }
  return false;
}

std::vector<PathComponent> path_components(std::string_view path) {
  std::vector<PathComponent> out;
  ComponentReader reader(path);
  for (PathComponent c; reader.next(c);) out.push_back(c);
  return out;
}

std::vector<std::string> path_component_strings(std::string_view path) {
  std::vector<std::string> names;
  ComponentReader reader(path);
  for (PathComponent c; reader.next(c);) {
    if (c.kind == ComponentKind::Normal) names.push_back(utf8_lossy(c.text));
  }
  return names;
}

std::string_view final_name(std::string_view path) {
  ComponentReader reader(path);
  // Starting from a Root means an empty path, or one with only a prefix and root, yields no name.
  PathComponent last = plain(ComponentKind::Root, {});
  for (PathComponent c; reader.next(c);) last = c;
  return last.kind == ComponentKind::Normal ? last.text : std::string_view{};
}

bool has_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // A dot at index 0 marks a hidden name rather than an extension, so ".gitignore" has none while
  // "a." has the empty one.
  return dot != std::string_view::npos && dot != 0;
}

std::string_view name_extension(std::string_view name) {
  if (!has_extension(name)) return {};
  return name.substr(name.rfind('.') + 1);
}

}  // namespace velmor::mirror
