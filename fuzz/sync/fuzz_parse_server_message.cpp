// Any frame: no crash, no exception out of the parser, and the fast string path agrees
// with the lexer's own string reading on every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.hpp"
#include "sync/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = velmor::sync::parse_server_message(text);
  if (!message.ok() && message.error().find(" at line ") == std::string::npos) std::abort();

  velmor::json::ReadOptions fast;
  fast.fast_string_min = 0;
  velmor::json::ReadOptions lexer;
  lexer.fast_string_min = SIZE_MAX;
  auto a = velmor::json::read(text, fast);
  auto b = velmor::json::read(text, lexer);
  if (a.ok() != b.ok()) std::abort();
  if (a.ok() && !(*a == *b)) std::abort();
  return 0;
}
