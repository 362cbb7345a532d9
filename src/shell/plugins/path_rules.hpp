#pragma once
// The path group's rules on POSIX paths, text in and text out: nothing here touches the
// disk. A question with no answer (the base name of "/", the extension of "a") is an
// error text, never an empty answer a page could mistake for one.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace velmor::shell::plugins {

Result<std::string> path_basename(std::string_view path, std::string_view ext = {});
Result<std::string> path_dirname(std::string_view path);
// Without the dot.
Result<std::string> path_extname(std::string_view path);
bool path_is_absolute(std::string_view path);
// Lexically normal; "" becomes ".", a trailing "/" stays.
std::string path_normalize(std::string_view path);
// Joined left to right (an absolute part starts over), then normalised.
std::string path_join(const std::vector<std::string>& parts);
// Joined onto `cwd`, normalised, without a trailing "/" (except "/").
std::string path_resolve(const std::vector<std::string>& parts, const std::filesystem::path& cwd);

// The named base folders ("home", "appData", ...) of this user, resolved once by the caller.
using BaseDirs = std::map<std::string, std::filesystem::path, std::less<>>;
// The folder `name`, with `rel` joined onto it; `rel` may not climb out of it.
Result<std::string> resolve_directory(const BaseDirs& dirs, std::string_view name, std::string_view rel);

}  // namespace velmor::shell::plugins
