#pragma once
// Host parsing and serialisation for the URL parser.
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace velmor::url::detail {

// Parses the host text of an authority (still percent-encoded, brackets
// included) into its serialised form. `opaque` is true for non-special schemes.
Result<std::string> parse_host(std::string_view input, bool opaque);

// The domain-to-ASCII step: an ASCII domain with no "xn--" label is lower-cased,
// any other goes through UTS 46 with hyphen and length checks off. The input is UTF-8.
Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace velmor::url::detail
