#pragma once
// Small UTF-8 helpers shared by the mirror module.
#include <string>
#include <string_view>

namespace velmor::mirror {

bool is_valid_utf8(std::string_view bytes);

// Each maximal invalid subpart becomes one U+FFFD; valid text is returned as is.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velmor::mirror
