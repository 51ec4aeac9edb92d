// The command line as users type it: help, usage errors, port values and
// the parsing rules, each observed through the exit status and stderr.
#include <gmock/gmock.h>

#include "daemon_fixture.h"

namespace qiv::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Every flag in alphabetical order, with the default where it is not the
// zero value.
const std::vector<std::pair<std::string, std::string>> expectedFlags = {
    {"bridge", "18746"}, {"key", "\"qiv-p2p.key\""}, {"port", "18748"}, {"relay", ""},
    {"relays", ""},      {"remote", ""},             {"seeds", ""},
};

void expectUsageListing(const std::vector<std::string>& lines) {
  Usage u = parseUsage(lines);
  EXPECT_THAT(u.heading, StartsWith("Usage"));
  std::vector<std::pair<std::string, std::string>> flags;
  for (const auto& e : u.entries) flags.emplace_back(e.name, e.defaultValue);
  EXPECT_THAT(flags, ElementsAreArray(expectedFlags));
  EXPECT_THAT(u.unparsed, IsEmpty());
}

// Every announced address is on port `port`, TCP or QUIC over UDP.
void expectAnnouncedPort(const RunResult& r, uint16_t port) {
  auto addrs = announcedAddresses(r.err);
  EXPECT_THAT(addrs, Not(IsEmpty())) << r;
  for (const auto& a : addrs)
    EXPECT_EQ(componentValue(a, a.find("/udp/") != std::string::npos ? "udp" : "tcp"), std::to_string(port)) << a;
}

class Flags : public DaemonTest {};

TEST_F(Flags, HelpPrintsTheUsageListingAndExitsZero) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},
      {"-help"},
      {"--help"},
      {"--h"},
      // Help is asked for while the flags are read: nothing is checked yet,
      // and what follows is not read.
      {"-port=1", "-h"},
      {"-seeds=x", "-key=missing/k.key", "-help"},
      {"-h", "-nosuch"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = runToExit(args, StartOptions::asGiven());
    EXPECT_EQ(r.status, exit0) << r;
    expectUsageListing(r.err);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(entries(), IsEmpty()) << "help must not create a key";
  }
}

TEST_F(Flags, UsageErrorsExitTwoWithTheErrorAndTheListing) {
  struct Case {
    std::vector<std::string> args;
    std::string inErrorLine;  // what the error line must name
  };
  const Case cases[] = {
      {{"-nosuch"}, "-nosuch"},
      {{"--nosuch"}, "-nosuch"},
      {{"-nosuch=1"}, "-nosuch"},
      {{"-port", "abc"}, "\"abc\""},
      {{"-port=12ab"}, "\"12ab\""},
      {{"-port="}, "-port"},
      {{"-port=1__024"}, "\"1__024\""},
      {{"-port=_1024"}, "\"_1024\""},
      {{"-port=1024_"}, "\"1024_\""},
      {{"-port=0x"}, "\"0x\""},
      {{"-bridge=08"}, "\"08\""},  // 8 is no octal digit
      {{"-bridge=0b102"}, "\"0b102\""},
      {{"-port=99999999999999999999"}, "\"99999999999999999999\""},
      {{"-port"}, "-port"},  // no value follows
      {{"-seeds"}, "-seeds"},
      {{"-relay=yes"}, "\"yes\""},
      {{"-relay=2"}, "\"2\""},
      {{"-relay=TRue"}, "\"TRue\""},
      {{"-relay="}, "-relay"},
      {{"---port=1"}, "---port=1"},
      {{"-=1"}, "-=1"},
      // Flags are read in full before any value is checked.
      {{"-port=1", "-nosuch"}, "-nosuch"},
      {{"-seeds=x", "-port=abc"}, "\"abc\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = runToExit(c.args, StartOptions::asGiven());
    EXPECT_EQ(r.status, exit2) << r;
    ASSERT_FALSE(r.err.empty());
    EXPECT_THAT(r.err[0], HasSubstr(c.inErrorLine));
    expectUsageListing({r.err.begin() + 1, r.err.end()});
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(entries(), IsEmpty());
  }
}

TEST_F(Flags, PortsOutsideTheUnprivilegedRangeAreFatal) {
  // Values in every accepted notation, all outside 1024..65535; a notation
  // read in the wrong base would land inside the range (octal 01777 is
  // 1023, decimal 1777 would be accepted).
  const std::vector<std::string> values = {"1023", "65536", "0",         "-1",     "0x3ff",
                                           "01777", "0o1777", "0b1111111111", "65_536", "0x1_0000"};
  for (std::string flag : {"-port", "-bridge"}) {
    for (const auto& v : values) {
      for (bool separate : {false, true}) {
        std::vector<std::string> args =
            separate ? std::vector<std::string>{flag, v} : std::vector<std::string>{flag + "=" + v};
        SCOPED_TRACE(::testing::PrintToString(args));
        RunResult r = runToExit(args);
        EXPECT_EQ(r.status, exit1) << r;
        EXPECT_THAT(messagesOf(r.err), ElementsAre("invalid port")) << r;
        EXPECT_THAT(entries(), IsEmpty()) << "the ports are checked before the key is touched";
      }
    }
  }
}

TEST_F(Flags, PortsAtTheRangeEdgesAndInEveryNotationRun) {
  struct Value {
    std::string text;
    uint16_t port;
  };
  const std::vector<Value> values = {{"1024", 1024},    {"65535", 65535},   {"0x493c", 18748},
                                     {"02000", 1024},   {"0o177777", 65535}, {"0b1111_1111_1111_1111", 65535},
                                     {"1_024", 1024}};
  for (std::string flag : {"-port", "-bridge"}) {
    for (const auto& v : values) {
      std::vector<std::string> args = {flag, v.text};
      SCOPED_TRACE(::testing::PrintToString(args));
      RunResult r = runAndInterrupt(args);
      EXPECT_EQ(r.status, exit0) << r;
      // The node listens on -port: its announced addresses say which.
      expectAnnouncedPort(r, flag == "-port" ? v.port : r.listenPort);
    }
  }
  // Run in this one test, one after the other, as they share the default
  // port.
  const std::vector<std::vector<std::string>> defaultPortRuns = {
      {},
      {"-relay", "false", "-port", "2000"},  // -port is never read
  };
  for (const auto& args : defaultPortRuns) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = runAndInterrupt(args, StartOptions::asGiven());
    EXPECT_EQ(r.status, exit0) << r;
    expectAnnouncedPort(r, 18748);
  }
}

// Mixed outcomes of the parsing rules: a run that keeps going (and ends
// with 0 at SIGINT), or one that ends by itself with a status and log.
struct Outcome {
  bool runs = false;
  ExitStatus status;
  std::vector<std::string> messages;
};
const Outcome keepsRunning{true, ExitStatus::exitedWith(0), {}};
const Outcome invalidPort{false, ExitStatus::exitedWith(1), {"invalid port"}};
const Outcome usageError{false, ExitStatus::exitedWith(2), {}};

TEST_F(Flags, ParsingRules) {
  auto free = freePort();
  ASSERT_TRUE(free) << free.error().message;
  const std::string goodPort = "-port=" + std::to_string(*free);
  struct Case {
    std::string why;
    std::vector<std::string> args;
    Outcome expect;
    uint16_t announcedPort = 0;  // of a run that keeps going; 0: the -port put first
  };
  std::vector<Case> cases = {
      {"parsing stops at the first non-flag", {"extra", "-port", "1"}, keepsRunning},
      {"... even before -h", {"extra", "-h"}, keepsRunning},
      {"... and before an unknown flag", {"extra", "-nosuch"}, keepsRunning},
      {"a lone dash is a non-flag", {"-", "-port=1"}, keepsRunning},
      {"parsing stops after --", {"--", "-port=1"}, keepsRunning},
      {"a bare -relay takes no value: 'false' ends the flags", {"-relay", "false", "-port", "1"}, keepsRunning},
      {"a bare -relay leaves the next flag alone", {"-relay", "-port=1"}, invalidPort},
      {"two dashes, value after =", {"--port=1"}, invalidPort},
      {"two dashes, value as the next argument", {"--port", "1"}, invalidPort},
      {"the last value wins (valid last)", {"-port=1", goodPort}, keepsRunning, *free},
      {"the last value wins (invalid last)", {goodPort, "-port=1"}, invalidPort},
      {"a text flag takes the next argument even if it starts with a dash",
       {"-seeds", "-port=1"},
       {false, ExitStatus::exitedWith(1), {"failed to parse multiaddr \"-port=1\": must begin with /"}}},
      {"-relay with '=' takes no next argument", {"-relay=true", "-port", "1"}, invalidPort},
  };
  for (std::string v : {"1", "0", "t", "f", "T", "F", "TRUE", "FALSE", "True", "False", "true", "false"})
    cases.push_back({"boolean spelling " + v, {"-relay=" + v, "-port=1"}, invalidPort});
  for (std::string v : {"yes", "no", "on", "tRUE", "00"})
    cases.push_back({"not a boolean: " + v, {"-relay=" + v, "-port=1"}, usageError});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.why + " " + ::testing::PrintToString(c.args));
    RunResult r = c.expect.runs ? runAndInterrupt(c.args) : runToExit(c.args);
    EXPECT_EQ(r.status, c.expect.status) << r;
    if (c.expect.runs) {
      EXPECT_THAT(messagesOf(r.err), Not(::testing::Contains(StartsWith("<not a log line>")))) << r;
      expectAnnouncedPort(r, c.announcedPort ? c.announcedPort : r.listenPort);
    } else if (c.expect.status == exit2) {
      expectUsageListing({r.err.begin() + std::min<ptrdiff_t>(1, ptrdiff_t(r.err.size())), r.err.end()});
    } else {
      EXPECT_THAT(messagesOf(r.err), ElementsAreArray(c.expect.messages)) << r;
    }
  }
}

}  // namespace
}  // namespace qiv::e2e
