#pragma once
// Path normalisation and redirect targets of the bridge router, matching
// Go's ServeMux (local clients rely on its redirects).
#include <string>
#include <string_view>

namespace qiv::bridge {

// The rooted, normalised form of a decoded request path: "." and ".."
// segments resolved (".." never climbs above the root), runs of "/"
// collapsed, a trailing "/" kept. "" gives "/".
std::string cleanPath(std::string_view path);

// A decoded path escaped for a Location header: everything but letters,
// digits, "-_.~" and "$&+,/:;=@" as %XX (uppercase hex).
std::string escapePath(std::string_view path);

// The Location of a redirect to `path`: the escaped path, then "?" and the
// raw query when the query is not empty.
std::string redirectLocation(std::string_view path, std::string_view rawQuery);

// Text made safe inside HTML: & < > " ' as character references.
std::string htmlEscape(std::string_view text);

}  // namespace qiv::bridge
