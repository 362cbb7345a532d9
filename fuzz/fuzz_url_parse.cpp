// Any input, with and without a base: no crash, every failure carries one of the
// parser's texts, and an accepted URL reads back from its serialisation unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.hpp"

namespace {

using namespace velmor::url;

bool known_text(const std::string& e) {
  for (auto t : {kRelativeWithoutBase, kEmptyHost, kInvalidPort, kInvalidIpv4, kInvalidIpv6,
                 kInvalidDomainCharacter, kInvalidIdn, kTooLong})
    if (e == t) return true;
  return false;
}

void check(std::string_view input, const Url* base) {
  auto r = parse(input, base);
  if (!r) {
    if (!known_text(r.error())) std::abort();
    return;
  }
  const std::string href = r->href();
  auto again = parse(href);
  if (!again || !(*again == *r) || again->href() != href) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const Url bases[] = {*parse("http://user:pw@example.org:81/a/b/c?q#f"),
                              *parse("file:///C:/dir/file"), *parse("sc://h/p/q"),
                              *parse("sc:opaque?q")};
  check(text, nullptr);
  for (const auto& b : bases) check(text, &b);
  return 0;
}
