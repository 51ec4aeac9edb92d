#pragma once
// The daemon's own temporary files: a new key file and a new peer cache
// file are written in full under a temporary name beside their final path
// first. A process killed in between leaves the temporary behind, so each
// start removes those of earlier runs, and only those: a name matches only
// when it has exactly the shape this file gives it (a fixed prefix, 16
// random characters from 0-9a-z, ".tmp"), so an operator's own
// ".qiv-key-backup" or "peer-cache-notes.txt" is never taken for one.
#include <string>
#include <string_view>

namespace qiv {

inline constexpr std::string_view keyTempPrefix = ".qiv-key-";
inline constexpr std::string_view cacheTempPrefix = "peer-cache-";

// True when `name` (a file name, no directory) is a temporary name made
// with `prefix`.
bool isTemporaryName(std::string_view name, std::string_view prefix);

// Creates a new file under `dir` named by `prefix`, exclusively (never an
// existing file) and with mode 0600, so that whatever a crash leaves in it
// is readable by its owner alone. Returns the descriptor (its path in
// `path`), or -1 with errno set.
int createTemporary(const std::string& dir, std::string_view prefix, std::string& path);

// Removes the regular files under `dir` whose names are key or cache
// temporaries; anything else is left alone, and a failure is ignored.
// Returns how many were removed.
size_t removeStaleTemporaries(const std::string& dir);

}  // namespace qiv
