/*
 * Turns command-line arguments into options through one table of flag definitions, which also
 * produces the usage text. Parsing walks the arguments from the left, looks each name up in the
 * table, converts the value by the flag's kind and passes it to that entry's setter. It stops at
 * the first non-flag argument or after "--", and whatever remains is returned as the rest. The
 * first mistake ends parsing with an error text, and the options gathered so far are dropped.
 */
#include "qivpeer/flags.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "p2p/base/quote.h"

namespace qiv {
namespace {

enum class Kind { Text, Bool, Int };

// Exactly one setter is filled, the one matching `kind`; parseFlags picks it by kind without
// testing it, and calling an empty std::function throws.
struct FlagDef {
  std::string_view name;
  Kind kind;
  std::string_view usage;
  // Read only by usageText. parseFlags never applies it, so changing it alters the listing but not
  // the value an absent flag has.
  std::string_view defaultText;  // empty: the zero value, not listed
  std::function<void(Options&, std::string_view)> setText;
  std::function<void(Options&, int64_t)> setInt;
  std::function<void(Options&, bool)> setBool;
};

const std::vector<FlagDef>& flagDefs() {
  // Kept in alphabetical order: the usage listing walks this table.
  static const std::vector<FlagDef> defs = {
      {"bridge", Kind::Int, "loopback bridge port", "18746", {}, [](Options& o, int64_t v) { o.bridge = v; }, {}},
      {"key", Kind::Text, "separate P2P identity file; never wallet key", "\"qiv-p2p.key\"",
       [](Options& o, std::string_view v) { o.key = v; }, {}, {}},
      {"port", Kind::Int, "P2P TCP/QUIC port", "18748", {}, [](Options& o, int64_t v) { o.listen = v; }, {}},
      {"relay", Kind::Bool, "opt in to public relay service; use only on owned, reachable host", "", {}, {},
       [](Options& o, bool v) { o.relay = v; }},
      {"relays", Kind::Text, "comma-separated reachable QIV circuit relays with peer IDs", "",
       [](Options& o, std::string_view v) { o.relaysFlag = v; }, {}, {}},
      {"remote", Kind::Text, "optional remote peer ID for loopback read bridge", "",
       [](Options& o, std::string_view v) { o.remote = v; }, {}, {}},
      {"seeds", Kind::Text, "comma-separated QIV bootstrap multiaddresses with peer IDs", "",
       [](Options& o, std::string_view v) { o.seedsFlag = v; }, {}, {}},
  };
  return defs;
}

// The pointer refers into the static table and stays valid after the call; null means no flag has
// exactly this name, letter case included.
const FlagDef* findFlag(std::string_view name) {
  for (const auto& d : flagDefs())
    if (d.name == name) return &d;
  return nullptr;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any base used here, so the caller's `d >= base` test also rejects characters that
  // are no digits.
  return 99;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Underscores may only separate digits, or follow a base prefix.
bool underscoresWellPlaced(std::string_view s) {
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) ++i;
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  bool hex = false;
  if (s.size() - i >= 2 && s[i] == '0' &&
      (lower(s[i + 1]) == 'b' || lower(s[i + 1]) == 'o' || lower(s[i + 1]) == 'x')) {
    hex = lower(s[i + 1]) == 'x';
    saw = '0';
    i += 2;
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      // "1_000" and "0x_1F" pass, while "_1" and "1__0" fail here; a trailing underscore is caught
      // by the final return.
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

}  // namespace

// Accepts an optional sign and decimal, 0x, 0o, 0b or leading-zero octal digits: "010" gives 8 and
// "08" fails. `out` is written only on success, while `reason` is set in any case and means
// something only on failure.
bool parseFlagInt(std::string_view s, int64_t& out, std::string& reason) {
  reason = "parse error";
  std::string_view orig = s;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int base = 10;
  bool prefixed = false;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'x') { base = 16; s.remove_prefix(2); prefixed = true; }
    else if (s.size() >= 3 && lower(s[1]) == 'o') { base = 8; s.remove_prefix(2); prefixed = true; }
    else if (s.size() >= 3 && lower(s[1]) == 'b') { base = 2; s.remove_prefix(2); prefixed = true; }
    else if (s.size() >= 2 && (lower(s[1]) == 'x' || lower(s[1]) == 'o' || lower(s[1]) == 'b')) return false;
    else if (s.size() > 1) { base = 8; s.remove_prefix(1); prefixed = true; }
  }
  (void)prefixed;
  bool sawUnderscore = false;
  uint64_t value = 0;
  // The negative range reaches one further than the positive one, so the magnitude is collected
  // unsigned against the limit for its sign.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  bool overflow = false;
  size_t digits = 0;
  for (char c : s) {
    if (c == '_') { sawUnderscore = true; continue; }
    int d = digitValue(c);
    if (d >= base) return false;
    ++digits;
    // Tests before multiplying, so `value` never wraps. With the positive limit
    // 9223372036854775807 and value 922337203685477580, a next digit 7 still fits, but 8 lowers
    // the quotient to 922337203685477579 and sets the flag. The scan goes on after that, so a bad
    // digit further along still yields "parse error" instead of the range error.
    if (value > (limit - uint64_t(d)) / uint64_t(base)) overflow = true;
    if (!overflow) value = value * uint64_t(base) + uint64_t(d);
  }
  if (digits == 0) return false;
  // Checked on the original text, because "0x_1" without its prefix would look like a misplaced
  // leading underscore.
  if (sawUnderscore && !underscoresWellPlaced(orig)) return false;
  if (overflow) {
    reason = "value out of range";
    return false;
  }
  // The magnitude of the minimum has no positive int64_t counterpart, so it cannot be converted
  // and then negated like the others.
  out = negative ? (value == uint64_t(std::numeric_limits<int64_t>::max()) + 1
                        ? std::numeric_limits<int64_t>::min()
                        : -int64_t(value))
                 : int64_t(value);
  return true;
}

// Only these exact spellings count, so "tRUE" or "yes" fails and leaves `out` as it was.
bool parseFlagBool(std::string_view s, bool& out) {
  static constexpr std::string_view truths[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view falses[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : truths)
    if (s == t) return out = true, true;
  for (auto f : falses)
    if (s == f) return out = false, true;
  return false;
}

FlagsOutcome parseFlags(const std::vector<std::string>& args) {
  FlagsParsed parsed;
  size_t i = 0;
  auto restFrom = [&](size_t from) {
    parsed.rest.assign(args.begin() + std::ptrdiff_t(std::min(from, args.size())), args.end());
  };
  while (i < args.size()) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ("-" alone included)
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return FlagsError{"bad flag syntax: " + std::string(arg)};
    ++i;
    bool hasValue = false;
    std::string_view value;
    // Splits at the first '=', so "-key=a=b" yields the value "a=b". "-key=" yields an empty value
    // that still counts as given, and the next argument is not consumed.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const FlagDef* def = findFlag(name);
    if (!def) {
      // Reached only when the table has no such name, so defining a flag "h" or "help" would take
      // precedence over the help request.
      if (name == "help" || name == "h") return FlagsHelp{};
      return FlagsError{"flag provided but not defined: -" + std::string(name)};
    }
    // A boolean never takes the following argument: in "-relay false" the flag becomes true and
    // "false" ends the flags as the first non-flag. Switching it off needs "-relay=false".
    if (def->kind == Kind::Bool) {
      bool b = true;
      if (hasValue && !parseFlagBool(value, b))
        return FlagsError{"invalid boolean value " + p2p::goQuote(value) + " for -" + std::string(name) +
                          ": parse error"};
      def->setBool(parsed.options, b);
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return FlagsError{"flag needs an argument: -" + std::string(name)};
      // The next argument is taken whatever it looks like, so "-port -5" reads -5 as the value and
      // not as another flag.
      value = args[i++];
    }
    if (def->kind == Kind::Text) {
      def->setText(parsed.options, value);
    } else {
      int64_t v = 0;
      std::string reason;
      if (!parseFlagInt(value, v, reason))
        return FlagsError{"invalid value " + p2p::goQuote(value) + " for flag -" + std::string(name) + ": " +
                          reason};
      def->setInt(parsed.options, v);
    }
  }
  restFrom(i);
  return parsed;
}

std::string usageText(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const auto& d : flagDefs()) {
    out += "  -" + std::string(d.name);
    // Booleans get no type word, since they can stand without a value.
    if (d.kind == Kind::Text) out += " string";
    if (d.kind == Kind::Int) out += " int";
    out += "\n    \t" + std::string(d.usage);
    if (!d.defaultText.empty()) out += " (default " + std::string(d.defaultText) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace qiv
