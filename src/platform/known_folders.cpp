/*
 * Resolves per-user folders following the XDG conventions: absolute environment variables first,
 * then fixed fallbacks under the home folder. The documents and download lookups also read the
 * user-dirs.dirs file in the config folder before falling back. Nothing is cached, so every call
 * reads the environment again, and the documents and download lookups also reread the file.
 */
#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace velmor::platform {
namespace fs = std::filesystem;

namespace {

// Returns the variable only when it is set, non-empty and absolute, so unset and empty values both
// fall through to the caller's default.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  // XDG: a relative value is invalid and must be ignored.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

fs::path config_home(const fs::path& home) {
  if (auto p = absolute_env("XDG_CONFIG_HOME")) return *p;
  return home / ".config";
}

// Reads NAME="$HOME/..." from user-dirs.dirs (the format xdg-user-dirs writes: a quoted
// value, either absolute or starting with $HOME/).
std::optional<fs::path> from_user_dirs(const fs::path& home, std::string_view name) {
  // The file is looked up under an absolute XDG_CONFIG_HOME, else under ~/.config. A missing or
  // unreadable file yields nothing.
  std::ifstream in(config_home(home) / "user-dirs.dirs");
  if (!in) return std::nullopt;
  std::string line;
  const std::string key = std::string(name) + "=";
  std::optional<fs::path> found;
  // Every matching line is parsed and found is overwritten each time, so the last valid line wins.
  while (std::getline(in, line)) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    if (line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    // Only double-quoted values count, and any text after the closing quote is ignored.
    if (value.size() < 2 || value.front() != '"') continue;
    auto close = value.find('"', 1);
    if (close == std::string::npos) continue;
    value = value.substr(1, close - 1);
    std::string unescaped;
    // A backslash is dropped and the character after it is kept as it is. A lone backslash at the
    // end is kept.
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped.push_back(value[i]);
    }
    fs::path p;
    // E.g. "$HOME/Docs" with home /home/u gives /home/u/Docs. "$HOMEX" leaves rest "X", fails the
    // slash check, and the line is skipped.
    if (unescaped.rfind("$HOME", 0) == 0) {
      std::string rest = unescaped.substr(5);
      if (!rest.empty() && rest[0] != '/') continue;
      // rest.substr(1) strips the leading slash, because appending an absolute path with / would
      // replace home instead of extending it.
      p = rest.empty() ? home : home / rest.substr(1);
    } else if (!unescaped.empty() && unescaped[0] == '/') {
      p = unescaped;
    } else {
      continue;
    }
    // "$HOME/" alone means the feature is switched off.
    if (p.lexically_normal() == home.lexically_normal() ||
        p.lexically_normal() == (home / "").lexically_normal())
      continue;
    found = p;
  }
  return found;
}

}  // namespace

// An absolute $HOME wins. Otherwise the home folder comes from the password entry of the real user
// id, and an empty pw_dir counts as none.
std::optional<fs::path> home_dir() {
  if (auto h = absolute_env("HOME")) return *h;
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> app_data_dir() {
  if (auto p = absolute_env("XDG_DATA_HOME")) return *p;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<fs::path> documents_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto p = from_user_dirs(*home, "XDG_DOCUMENTS_DIR")) return *p;
  return *home / "Documents";
}

std::optional<fs::path> download_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto p = from_user_dirs(*home, "XDG_DOWNLOAD_DIR")) return *p;
  return *home / "Downloads";
}

}  // namespace velmor::platform
