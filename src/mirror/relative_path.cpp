/*
 * Turns absolute paths into mirror paths and supplies the helpers that bring native paths into a
 * comparable form. relative_mirror_path first compares root and path lexically after removing
 * verbatim prefixes. If that fails, it compares them again after canonicalize_lenient has resolved
 * what exists on disk. On Windows the comparison uses the shared component grammar; elsewhere
 * native paths are split at "/" only. In both cases the part after the root must consist of plain,
 * valid UTF-8 names, which are joined with "/".
 */
#include "mirror/mirror_path.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "mirror/path_components.hpp"
#include "mirror/utf8.hpp"

namespace velmor::mirror {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
bool same_component(const PathComponent& a, const PathComponent& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ComponentKind::Prefix:
      if (a.prefix != b.prefix) return false;
      if (a.prefix == PrefixKind::Disk || a.prefix == PrefixKind::VerbatimDisk) {
        // Drive letters compare without case by setting bit 0x20, so "c:" equals "C:"; server,
        // share and other prefix names compare byte for byte.
        return (a.part1[0] | 0x20) == (b.part1[0] | 0x20);
      }
      return a.part1 == b.part1 && a.part2 == b.part2;
    case ComponentKind::Root:
    case ComponentKind::CurDir:
    case ComponentKind::ParentDir:
      // A root matches any root, whichever separator wrote it.
      return true;
    case ComponentKind::Normal:
      return a.text == b.text;
  }
  return false;
}
#endif

std::optional<std::string> join_names(const std::vector<PathComponent>& comps, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < comps.size(); ++i) {
    const PathComponent& c = comps[i];
    if (c.kind == ComponentKind::CurDir) continue;
    // A "..", a prefix or a root after the starting index makes the result none rather than a path
    // that climbs out.
    if (c.kind != ComponentKind::Normal || !is_valid_utf8(c.text)) return std::nullopt;
    if (!out.empty()) out += '/';
    out += c.text;
  }
  // Nothing after the root, as when the path is the root itself, gives none.
  if (out.empty()) return std::nullopt;
  return out;
}

#ifdef _WIN32
std::optional<MirrorPath> relative_under(const fs::path& root, const fs::path& path) {
  const auto rc = path_components(root.native());
  const auto pc = path_components(path.native());
  if (pc.size() < rc.size()) return std::nullopt;
  for (std::size_t i = 0; i < rc.size(); ++i) {
    if (!same_component(rc[i], pc[i])) return std::nullopt;
  }
  return join_names(pc, rc.size());
}
#else
// Native paths here separate at "/" only, and a backslash is an ordinary byte of a
// name. Such a name can never be a mirror name; reading it as two names would
// report a different file, so the path yields none.
std::vector<std::string_view> native_pieces(const std::string& p) {
  std::vector<std::string_view> out;
  const std::string_view s(p);
  // The root is a piece of its own, so an absolute path never lines up with a relative one.
  if (!s.empty() && s[0] == '/') out.push_back("/");
  std::size_t start = 0;
  while (start <= s.size()) {
    const std::size_t end = std::min(s.find('/', start), s.size());
    const std::string_view piece = s.substr(start, end - start);
    // Empty pieces and any "." after the first piece are dropped: "/srv/m/./a" gives "/", "srv",
    // "m", "a".
    if (!piece.empty() && !(piece == "." && !out.empty())) out.push_back(piece);
    start = end + 1;
  }
  return out;
}

std::optional<MirrorPath> relative_under(const fs::path& root, const fs::path& path) {
  const std::string r = root.native();
  const std::string p = path.native();
  const auto rc = native_pieces(r);
  const auto pc = native_pieces(p);
  if (pc.size() < rc.size()) return std::nullopt;
  for (std::size_t i = 0; i < rc.size(); ++i) {
    if (rc[i] != pc[i]) return std::nullopt;
  }
  std::string out;
  for (std::size_t i = rc.size(); i < pc.size(); ++i) {
    const std::string_view name = pc[i];
    if (name == ".") continue;
    if (name == ".." || name.find('\\') != std::string_view::npos || !is_valid_utf8(name)) return std::nullopt;
    if (!out.empty()) out += '/';
    out += name;
  }
  if (out.empty()) return std::nullopt;
  return out;
}
#endif

}  // namespace

fs::path strip_verbatim_prefix(const fs::path& path) {
  const std::string& raw = path.native();
  if (raw.rfind("\\\\?\\", 0) != 0) return path;
  const std::string text = utf8_lossy(raw);
  if (text.rfind("\\\\?\\UNC\\", 0) == 0) return fs::path("\\\\" + text.substr(8));
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // Example "\\?\C:\x": index 4 holds the letter and index 5 the colon, so "C:\x" is kept; other
  // verbatim forms come back unchanged.
  if (text.size() >= 6 && text[5] == ':' && letter(text[4])) return fs::path(text.substr(4));
  return path;
}

std::optional<std::string> join_normal_components(const fs::path& rel) {
  return join_names(path_components(rel.native()), 0);
}

fs::path canonicalize_lenient(const fs::path& path) {
  fs::path cur = path;
  std::vector<fs::path> names;  // innermost first
  while (true) {
    std::error_code ec;
    const fs::path canon = fs::canonical(cur, ec);
    if (!ec) {
      fs::path out = strip_verbatim_prefix(canon);
      // Names were collected innermost first, so they are appended in reverse. For
      // "/srv/m/new/a.gd" with only "/srv/m" existing, the result is canonical "/srv/m", then
      // "new", then "a.gd".
      for (auto it = names.rbegin(); it != names.rend(); ++it) out /= *it;
      return out;
    }
    const fs::path name = cur.filename();
    const fs::path parent = cur.parent_path();
    if (name == "..") return path;  // going up past ".." would change what it names
    // At the top, whether a root or an empty path, nothing existed, so the path comes back
    // unchanged.
    if (parent == cur) return path;
    // The empty name left by a trailing separator and "." add nothing to the rebuilt path.
    if (!name.empty() && name != ".") names.push_back(name);
    cur = parent;
  }
}

std::optional<MirrorPath> relative_mirror_path(const fs::path& root, const fs::path& path) {
  if (auto rel = relative_under(strip_verbatim_prefix(root), strip_verbatim_prefix(path))) return rel;
  // The second try resolves what exists on disk, so a path reached through a link or another
  // spelling of the root can still match.
  return relative_under(canonicalize_lenient(root), canonicalize_lenient(path));
}

}  // namespace velmor::mirror
