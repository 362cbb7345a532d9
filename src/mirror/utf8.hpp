#pragma once
// Small UTF-8 helpers shared by the mirror module.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::mirror {

bool is_valid_utf8(std::string_view bytes);

// Each maximal invalid subpart becomes one U+FFFD; valid text is returned as is.
std::string utf8_lossy(std::string_view bytes);

// Decodes the character at bytes[pos] and moves pos past it. An invalid sequence
// gives kInvalidChar and moves pos past its maximal invalid subpart (at least one byte).
inline constexpr char32_t kInvalidChar = 0xFFFFFFFF;
char32_t next_utf8(std::string_view bytes, std::size_t& pos);

void append_utf8(std::string& out, char32_t c);

// Whether a character prints (by the C library's Unicode tables).
bool is_printable_char(char32_t c);

}  // namespace velmor::mirror
