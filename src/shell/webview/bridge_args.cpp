/*
 * Checks how deeply a page's JSON arguments nest with one cheap scan before nlohmann parses them,
 * so no deeper value ever reaches the parser or later recursive code.
 */
#include "shell/webview/bridge_args.hpp"

#include <string>

namespace velmor::shell {

bool nesting_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // Skip to the closing quote: one preceded by an even number of backslashes.
      for (;;) {
        // An unclosed string ends the scan with true; the parse below then fails and gives an
        // empty object.
        i = text.find('"', i + 1);
        if (i == std::string_view::npos) return true;
        std::size_t slashes = 0;
        while (text[i - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

Result<nlohmann::json> parse_bridge_args(std::string_view text) {
  if (!nesting_within(text, kMaxArgsDepth))
    return err("the arguments are nested deeper than " + std::to_string(kMaxArgsDepth) + " levels");
  // With no callback and exceptions off, invalid text comes back as a discarded value instead of
  // throwing.
  nlohmann::json args = nlohmann::json::parse(text, nullptr, false);
  if (args.is_discarded()) return nlohmann::json::object();
  return args;
}

}  // namespace velmor::shell
