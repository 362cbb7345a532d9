// Arbitrary bytes as a root-relative path: whatever safe_join accepts must be the
// root followed by names that validate_segment accepts, nothing else.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mirror/mirror_path.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmor::mirror;

// Prints which invariant broke and aborts, so the fuzzer records the input as a crash.
[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "invariant broken: %s\n", why);
  std::abort();
}

// The pieces safe_join keeps: split at "/", empty and "." pieces left out.
std::vector<std::string> kept_pieces(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The loop runs while start <= size so that a trailing "/" still yields one last, empty piece,
  // which is then dropped; e.g. "a//./b/" splits into "a", "", ".", "b", "" and keeps only "a" and
  // "b", while "" keeps nothing.
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view piece = rel.substr(start, end - start);
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

void check_join(const fs::path& root, std::string_view rel) {
  const auto joined = safe_join(root, rel);
  if (!joined) {
    // A refusal must always carry an explanation.
    if (joined.error().empty()) fail("refusal without text");
    return;
  }
  // The joined path is walked alongside the root's own components, which must all come first and
  // in order.
  auto it = joined->begin();
  for (const fs::path& part : root) {
    if (it == joined->end() || *it != part) fail("result does not begin with the root");
    ++it;
  }
  std::vector<std::string> names;
  // Whatever follows the root counts as the joined names; each must be a single component that
  // validate_segment accepts on its own.
  for (; it != joined->end(); ++it) {
    const std::string name = it->native();
    if (name.find('/') != std::string::npos) fail("a name holds a separator");
    if (!validate_segment(name)) fail("a name that validate_segment refuses");
    names.push_back(name);
  }
  // Acceptance needs at least one name past the root, so inputs such as "", "." or "/" must be
  // refused.
  if (names.empty()) fail("accepted without a name");
  // The names must be exactly the input's kept pieces in order, with none added, dropped or
  // rewritten.
  if (names != kept_pieces(rel)) fail("names differ from the path's pieces");
  if (rel.find('\\') != std::string_view::npos) fail("accepted a backslash");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view rel(reinterpret_cast<const char*>(data), size);
  // The same input is checked against an absolute root and a relative one.
  check_join("/srv/mirror/game", rel);
  check_join("relative-root", rel);

  const auto seg = validate_segment(rel);
  if (seg) {
    // Any accepted segment must be non-empty, neither "." nor "..", and at most 255 bytes.
    if (rel.empty() || rel == "." || rel == ".." || rel.size() > 255) fail("accepted an impossible segment");
    // The explicit length 2 puts the NUL byte into the set; a view built from the literal alone
    // would end at that NUL and hold only the backslash.
    if (rel.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) fail("accepted a backslash or NUL");
    // Callers split at "/" first; a valid name without one joins as exactly itself.
    if (rel.find('/') == std::string_view::npos) {
      const auto one = safe_join("/r", rel);
      if (!one || one->filename().native() != rel) fail("a valid segment does not join as itself");
    }
  }
  const auto folder = validate_game_folder_name(rel);
  // validate_game_folder_name must accept exactly the valid segments that hold no "/".
  if (folder.ok() != (seg.ok() && rel.find('/') == std::string_view::npos)) fail("folder name and segment disagree");
  return 0;
}
