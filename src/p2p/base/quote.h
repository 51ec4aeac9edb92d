#pragma once
// Quoting of outside text for error messages, in the style of Go's
// strconv.Quote, so that messages about malformed input read the same as
// those of Go-based libp2p nodes and stay on one printable line.
#include <string>
#include <string_view>

namespace p2p {

// `text` between double quotes. Backslash and '"' are escaped, as are
// control and other non-printable characters (\a \b \f \n \r \t \v, else
// \xNN below U+0080 and \uNNNN / \UNNNNNNNN above); bytes that are not valid
// UTF-8 become \xNN each; printable characters are kept as they are.
std::string goQuote(std::string_view text);

// Whether Go would print the code point as is (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool isPrintableCodePoint(char32_t c);

}  // namespace p2p
