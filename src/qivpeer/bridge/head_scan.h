#pragma once
// Scans of a request head before it is parsed: where it ends (so the size
// limit is exact, whatever way the bytes arrived) and which protocol
// version its request line names (so a well-formed but unsupported
// version gets 505 rather than 400).
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace qiv::bridge {

// The length of the head at the start of `data` up to and including the
// blank line that ends it (lines end in CRLF or a bare LF), or nothing
// when `data` holds no complete head. Looks at most `limit` + 4 bytes.
std::optional<size_t> headLength(std::string_view data, size_t limit);

// The major and minor number of an "HTTP/d.d" at the end of the request
// line, or nothing when the line does not end in one.
std::optional<std::pair<int, int>> requestLineVersion(std::string_view head);

}  // namespace qiv::bridge
