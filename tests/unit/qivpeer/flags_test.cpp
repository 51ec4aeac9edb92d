/*
 * Checks how command-line arguments become options, and the exact texts for errors and usage.
 * parseFlags returns a variant that holds parsed options, an error or a help request. Two helpers
 * unwrap the first two outcomes, so most tests are tables of arguments and expected results.
 * Parsing runs left to right and ends at the first argument that is not a flag.
 */
#include "qivpeer/flags.h"

#include <gtest/gtest.h>

using namespace qiv;

namespace {

// A refusal fails the test without stopping it: the caller then goes on with a default
// FlagsParsed. The result is copied out because p points into the local variant.
FlagsParsed parsedOk(const std::vector<std::string>& args) {
  auto out = parseFlags(args);
  auto* p = std::get_if<FlagsParsed>(&out);
  EXPECT_TRUE(p) << "arguments were refused";
  return p ? *p : FlagsParsed{};
}

// Gives an empty string for both a successful parse and a help request, so a table entry expecting
// a message fails in either case.
std::string errorOf(const std::vector<std::string>& args) {
  auto out = parseFlags(args);
  auto* e = std::get_if<FlagsError>(&out);
  return e ? e->message : "";
}

}  // namespace

TEST(Flags, DefaultsWithoutArguments) {
  auto p = parsedOk({});
  EXPECT_EQ(p.options.listen, 18748);
  EXPECT_EQ(p.options.bridge, 18746);
  EXPECT_EQ(p.options.key, "qiv-p2p.key");
  EXPECT_FALSE(p.options.relay);
  EXPECT_TRUE(p.options.seedsFlag.empty());
}

// The prefix picks the base: 0x493c is 4*4096 + 9*256 + 3*16 + 12 = 18748, and the octal and
// binary forms spell the same number.
TEST(Flags, ValueSyntaxes) {
  struct Case {
    std::vector<std::string> args;
    int64_t port;
  };
  const Case cases[] = {
      {{"-port", "2000"}, 2000},
      {{"--port", "2000"}, 2000},
      {{"-port=2000"}, 2000},
      {{"--port=2000"}, 2000},
      {{"-port", "1", "-port", "3000"}, 3000},  // last wins
      {{"-port=0x493c"}, 18748},
      {{"-port=0X493C"}, 18748},
      {{"-port=044474"}, 18748},  // leading zero: octal
      {{"-port=0o44474"}, 18748},
      {{"-port=0b100100100111100"}, 18748},
      {{"-port=18_748"}, 18748},
      {{"-port=0x_49_3c"}, 18748},
      {{"-port=+2000"}, 2000},
      {{"-port=-1"}, -1},
      {{"-port", "-5"}, -5},  // a value may begin with a dash
      {{"-port=0"}, 0},
  };
  for (const auto& c : cases) {
    auto p = parsedOk(c.args);
    EXPECT_EQ(p.options.listen, c.port) << c.args[0];
  }
}

TEST(Flags, StopsAtFirstNonFlag) {
  auto p = parsedOk({"extra", "-port", "1"});
  EXPECT_EQ(p.options.listen, 18748);
  // The argument that stops parsing is kept in rest along with those after it.
  EXPECT_EQ(p.rest.size(), 3u);

  // A boolean never takes the next argument: "false" is the first non-flag.
  p = parsedOk({"-relay", "false", "-port", "2000"});
  EXPECT_TRUE(p.options.relay);
  EXPECT_EQ(p.options.listen, 18748);

  p = parsedOk({"--", "-port", "2000"});
  EXPECT_EQ(p.options.listen, 18748);

  // A lone dash counts as a non-flag, so -port before it applies while -bridge after it keeps its
  // default.
  p = parsedOk({"-port", "2000", "-", "-bridge", "3000"});
  EXPECT_EQ(p.options.listen, 2000);
  EXPECT_EQ(p.options.bridge, 18746);
}

TEST(Flags, Booleans) {
  struct Case {
    std::string arg;
    bool value;
  };
  const Case cases[] = {{"-relay", true},       {"--relay", true},       {"-relay=true", true},
                        {"-relay=1", true},     {"-relay=t", true},      {"-relay=T", true},
                        {"-relay=TRUE", true},  {"-relay=True", true},   {"-relay=false", false},
                        {"-relay=0", false},    {"-relay=f", false},     {"-relay=F", false},
                        {"-relay=FALSE", false}, {"-relay=False", false}};
  // The option defaults to false, so it is first set to true; otherwise a false spelling that had
  // no effect would still pass.
  for (const auto& c : cases) EXPECT_EQ(parsedOk({"-relay=true", c.arg}).options.relay, c.value) << c.arg;
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // An underscore must follow a digit or base prefix and precede a digit. "08" fails because the
  // leading zero selects octal, which has no digit 8.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port=08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"-port=1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port=_10"}, "invalid value \"_10\" for flag -port: parse error"},
      {{"-port=10_"}, "invalid value \"10_\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-relay=yes"}, "invalid boolean value \"yes\" for -relay: parse error"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.args), c.message) << c.args[0];
}

TEST(Flags, HelpIsNotAnError) {
  for (std::string h : {"-h", "-help", "--help", "--h"})
    EXPECT_TRUE(std::holds_alternative<FlagsHelp>(parseFlags({h}))) << h;
}

TEST(Flags, UsageListsFlagsAlphabeticallyWithNonZeroDefaults) {
  std::string u = usageText("qivpeer");
  // The newline tells "-relay" from "-relays", which starts with the same text.
  const char* order[] = {"-bridge", "-key", "-port", "-relay\n", "-relays", "-remote", "-seeds"};
  size_t last = 0;
  for (const char* name : order) {
    size_t at = u.find(name);
    // Must stop here, since npos is larger than any position and would pass the order check below.
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  EXPECT_NE(u.find("loopback bridge port (default 18746)"), std::string::npos);
  EXPECT_NE(u.find("separate P2P identity file; never wallet key (default \"qiv-p2p.key\")"), std::string::npos);
  EXPECT_NE(u.find("P2P TCP/QUIC port (default 18748)"), std::string::npos);
  // Zero defaults (false, empty) are not listed.
  EXPECT_EQ(u.find("reachable host (default"), std::string::npos);
  EXPECT_EQ(u.find("peer IDs (default"), std::string::npos);
}
