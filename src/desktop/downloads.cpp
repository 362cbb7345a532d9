#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "desktop/policies.hpp"

namespace velmor::desktop {

namespace fs = std::filesystem;

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

// True when a component between `separators` is exactly "..".
bool any_parent_component(std::string_view rest, std::string_view separators) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && separators.find(rest[i]) == std::string_view::npos) continue;
    if (rest.substr(start, i - start) == "..") return true;
    start = i + 1;
  }
  return false;
}

// The longest file name the folder's file system takes. The folder may not exist yet: its
// nearest existing ancestor answers.
std::size_t name_limit(const fs::path& folder) {
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    const long n = ::pathconf(p.c_str(), _PC_NAME_MAX);
    if (n > 0) return static_cast<std::size_t>(n);
    if (p == p.parent_path()) break;
  }
  return 255;
}

// At most `max` bytes from the start of `s`, never ending inside a UTF-8 character.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Room kept for a " (n)" suffix once a name has to be shortened, so that the numbered
// names keep the same shortened stem.
constexpr std::size_t kSuffixRoom = 8;

// The web engine writes a download to its name with this added, then renames it, so the
// name has to leave room for it.
constexpr std::string_view kEngineTempSuffix = ".wkdownload";

// stem + suffix + ext, shortened to `limit` bytes by cutting the stem; the extension is
// kept when it leaves room for at least one byte of the stem, else the whole name is cut.
std::string fitted_name(std::string_view stem, std::string_view ext, std::string_view suffix, std::size_t limit) {
  if (stem.size() + suffix.size() + ext.size() <= limit) return std::string(stem) + std::string(suffix) + std::string(ext);
  const std::size_t room = std::max(kSuffixRoom, suffix.size());
  std::string whole;
  if (ext.size() + room >= limit) {
    whole = std::string(stem) + std::string(ext);
    stem = whole;
    ext = {};
  }
  return std::string(utf8_prefix(stem, limit - room - ext.size())) + std::string(suffix) + std::string(ext);
}

}  // namespace

bool is_allowed_windows_download_destination(std::string_view p) {
  std::size_t prefix = 0;
  bool verbatim = false;
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    if (p.starts_with("\\\\?\\")) {
      prefix = 4;
      verbatim = true;
    } else if (p.size() >= 4 && p[2] == '.' && is_sep(p[3])) {
      prefix = 4;
    } else {
      // \\server\share: both names present.
      std::size_t server_end = 2;
      while (server_end < p.size() && !is_sep(p[server_end])) ++server_end;
      if (server_end == 2 || server_end >= p.size()) return false;
      std::size_t share_end = server_end + 1;
      while (share_end < p.size() && !is_sep(p[share_end])) ++share_end;
      if (share_end == server_end + 1) return false;
      prefix = share_end;
    }
  } else {
    const bool drive = p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
                       p[1] == ':' && is_sep(p[2]);
    if (!drive) return false;
    prefix = 2;
  }
  return !any_parent_component(p.substr(prefix), verbatim ? "\\" : "\\/");
}

bool is_allowed_download_destination(const fs::path& path) {
  if (!path.is_absolute()) return false;
  // A backslash is part of a name here.
  return !any_parent_component(path.native(), "/");
}

fs::path safe_download_destination(const fs::path& folder, std::string_view suggested) {
  std::string_view last = suggested;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  std::string name;
  name.reserve(last.size());
  for (char c : last)
    if (c != '\0') name.push_back(c);
  if (name.empty() || name == "." || name == "..") name = "download";

  const std::string stem = fs::path(name).stem().string();
  const std::string ext = fs::path(name).extension().string();
  // A name the file system cannot hold, with the engine's suffix, would fail the download.
  // (The floor only keeps the arithmetic whole on a file system of very short names.)
  const std::size_t limit =
      std::max(name_limit(folder), kEngineTempSuffix.size() + kSuffixRoom + 1) - kEngineTempSuffix.size();
  fs::path candidate = folder / fitted_name(stem, ext, "", limit);
  for (unsigned n = 1;; ++n) {
    std::error_code ec;
    // A dangling link counts as taken: saving through it would write elsewhere.
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    candidate = folder / fitted_name(stem, ext, " (" + std::to_string(n) + ")", limit);
  }
}

}  // namespace velmor::desktop
