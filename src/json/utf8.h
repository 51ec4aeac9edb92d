#pragma once
// UTF-8 sequence checks shared by the JSON reader and writer.
#include <cstddef>
#include <string>
#include <string_view>

namespace qiv::json {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at s[i], or
// 0 when none does: overlong forms, surrogate code points (U+D800..DFFF),
// values above U+10FFFF, stray continuation bytes and truncated sequences
// all count as ill-formed. Callers replace an ill-formed byte by U+FFFD and
// go on with the next byte, so each bad byte becomes one replacement.
size_t utf8SequenceLength(std::string_view s, size_t i);

// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogate).
void appendUtf8(std::string& out, char32_t cp);

inline constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace qiv::json
