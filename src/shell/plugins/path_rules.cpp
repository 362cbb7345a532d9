/*
 * Pure text rules on POSIX paths: strip_trailing_slashes and last_component feed basename, dirname
 * and extname, path_join ends in path_normalize, and path_resolve and resolve_directory rely on
 * std::filesystem's lexical operations, so no result depends on what exists on disk. Each function
 * that can lack an answer returns an error Result rather than an empty string.
 */
#include "shell/plugins/path_rules.hpp"

namespace velmor::shell::plugins {

namespace fs = std::filesystem;

namespace {

// The size check keeps a lone "/" so the root never strips to empty: "a//" gives "a", "//" gives
// "/".
std::string_view strip_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

// Examples: "/x/y/" gives "y", "y" gives "y", and both "" and "///" give the empty string that
// callers treat as no component.
std::string last_component(std::string_view path) {
  std::string_view p = strip_trailing_slashes(path);
  if (p.empty() || p == "/") return {};
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

Result<std::string> path_basename(std::string_view path, std::string_view ext) {
  std::string base = last_component(path);
  // ".." names a step up, not a file, so it is refused along with the root and the empty path.
  if (base.empty() || base == "..") return err("path has no basename");
  // The suffix is cut only when something remains: ("a.txt", ".txt") gives "a", while (".txt",
  // ".txt") stays ".txt".
  if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext)) base.resize(base.size() - ext.size());
  return base;
}

Result<std::string> path_dirname(std::string_view path) {
  std::string_view p = strip_trailing_slashes(path);
  // A path with no slash, such as "a", has no parent either; "/a" finds the slash at 0, leaves an
  // empty parent and answers "/".
  if (p.empty() || p == "/") return err("path has no parent");
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return err("path has no parent");
  // Stripping again folds doubled slashes: in "a//b" the last slash is at 2, "a/" is cut off and
  // "a" is answered.
  std::string_view parent = strip_trailing_slashes(p.substr(0, slash));
  return std::string(parent.empty() ? "/" : parent);
}

Result<std::string> path_extname(std::string_view path) {
  const std::string base = last_component(path);
  const size_t dot = base.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot == 0 || dot + 1 == base.size()) return err("path has no extension");
  return base.substr(dot + 1);
}

bool path_is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string path_normalize(std::string_view path) {
  if (path.empty()) return ".";
  std::string out = fs::path(path).lexically_normal().string();
  // The fallback keeps the answer from ever being the empty string, which the page could not tell
  // from a real path.
  return out.empty() ? "." : out;
}

// Empty parts are skipped; an absolute part replaces everything before it through operator/=, so
// {"a", "/b", "c"} gives "/b/c".
std::string path_join(const std::vector<std::string>& parts) {
  fs::path joined;
  for (const std::string& part : parts)
    if (!part.empty()) joined /= part;
  return path_normalize(joined.string());
}

std::string path_resolve(const std::vector<std::string>& parts, const fs::path& cwd) {
  fs::path joined = cwd;
  for (const std::string& part : parts)
    if (!part.empty()) joined /= part;
  // Worked example: cwd "/home/u" with {"..", "x/"} normalises "/home/u/../x/" to "/home/x/", and
  // the strip then answers "/home/x".
  std::string out = joined.lexically_normal().string();
  return std::string(strip_trailing_slashes(out));
}

Result<std::string> resolve_directory(const BaseDirs& dirs, std::string_view name, std::string_view rel) {
  auto it = dirs.find(name);
  // An empty entry (an unset XDG folder, an unreadable program path) counts as unknown, so nothing
  // resolves onto "".
  if (it == dirs.end() || it->second.empty()) return err("unknown base directory: " + std::string(name));
  const fs::path base = it->second.lexically_normal();
  if (rel.empty()) return std::string(strip_trailing_slashes(base.string()));
  if (path_is_absolute(rel)) return err("the path must be relative to the base directory");
  const fs::path joined = (base / fs::path(rel)).lexically_normal();
  // Containment is checked lexically after normalising: base "/d" with "a/../../e" joins to "/e",
  // whose path relative to "/d" is "../e", so it is refused; an empty relative path means none
  // could be computed and is refused too.
  const fs::path inside = joined.lexically_relative(base);
  if (inside.empty() || *inside.begin() == "..") return err("the path leaves the base directory");
  return std::string(strip_trailing_slashes(joined.string()));
}

}  // namespace velmor::shell::plugins
