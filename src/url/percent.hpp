#pragma once
// Percent-encoding with the URL Standard's encode sets. Input is UTF-8, so
// encoding bytes is encoding code points.
#include <string>
#include <string_view>

namespace velmor::url::detail {

enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool in_encode_set(unsigned char c, EncodeSet set);
void percent_encode(std::string& out, unsigned char c, EncodeSet set);
void percent_encode(std::string& out, std::string_view s, EncodeSet set);
// Bytes; "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);

}  // namespace velmor::url::detail
