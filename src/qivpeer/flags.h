#pragma once
// Command-line flags.
//
// Hand-written rather than getopt or Boost.Program_options: the accepted
// syntax is exact and users' scripts rely on it (one or two dashes, "=" or
// the next argument, booleans only with "=", integers with base prefixes and
// digit underscores, parsing stops at the first non-flag or after "--", the
// last occurrence wins), and neither library reads flags quite that way.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qiv {

struct Options {
  std::string seedsFlag;
  std::string relaysFlag;
  bool relay = false;
  std::string key = "qiv-p2p.key";
  int64_t listen = 18748;
  std::string remote;
  int64_t bridge = 18746;
};

struct FlagsParsed {
  Options options;
  std::vector<std::string> rest;  // arguments after the flags, ignored
};
struct FlagsHelp {};  // -h or -help
struct FlagsError {
  std::string message;
};
using FlagsOutcome = std::variant<FlagsParsed, FlagsHelp, FlagsError>;

FlagsOutcome parseFlags(const std::vector<std::string>& args);

// Every flag in alphabetical order with its usage text and its default
// (when the default is not the zero value).
std::string usageText(std::string_view program);

// Signed integer as a flag value: decimal, 0x/0o/0b prefixes, a leading 0
// for octal, "_" between digits. Returns false with a reason ("parse error",
// "value out of range").
bool parseFlagInt(std::string_view s, int64_t& out, std::string& reason);
bool parseFlagBool(std::string_view s, bool& out);

}  // namespace qiv
