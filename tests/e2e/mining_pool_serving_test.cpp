// A running qivpeer serving the mining-pool protocol from a fixture pool
// service, met by a raw protocol client: what reaches the pool service and
// how, which answers travel back whole, and which end in a reset.
#include <gmock/gmock.h>

#include "serving_suite.h"
#include "qivpeer/chain.h"

namespace qiv::e2e {
namespace {

const std::string poolProto(poolProtocol);
const std::string pool(poolTarget);

const std::string infoRequest = R"({"op":"info"})";
// One `c` and 72 `e`s make a 73-character address. The uppercase case in the refusal test keeps
// that length and changes only the final digit, so nothing but its case is at stake there.
const std::string jobRequest = R"({"op":"job","address":"c)" + std::string(72, 'e') + "\"}";
// The nonce is 2^52 - 1. The refusal test sends 4503599627370496, one more, with the same
// 32-character job, so the two requests sit on either side of the limit.
const std::string shareRequest = R"({"op":"share","nonce":4503599627370495,"job":"Ab9_-Ab9_-Ab9_-Ab9_-Ab9_-Ab9_-xy"})";

class MiningPoolServing : public ServingSuite<MiningPoolServing> {
 public:
  static std::vector<std::string> serverArgs() { return {}; }
 protected:
  FixtureHttp& service() { return *world->services.pool; }
  StreamEnd ask(std::vector<p2p::Bytes> writes, bool endWrite = false) {
    return exchange(poolProto, std::move(writes), endWrite);
  }
};

struct ForwardedCase {
  const char* name;
  std::string request;
  ScriptedAnswer answer;  // the pool service's
  bool served;            // its body comes back whole; otherwise a reset
};

// Valid requests go to the pool service unchanged; its answer decides.
TEST_F(MiningPoolServing, ForwardsValidRequestsAndServesOnlyGoodAnswers) {
  // The info request is 13 bytes long, so 2035 spaces bring it to 2048. Trailing spaces leave it
  // valid JSON, which makes the length the only thing this case tries.
  std::string longest = infoRequest + std::string(2048 - infoRequest.size(), ' ');
  ScriptedAnswer found = ScriptedAnswer::withStatus(302, "{}");
  // The Location is relative, so following it would lead back to this same fixture and show up as
  // a second request. The body is valid JSON, so the status alone must cause the reset.
  found.headers = {{"Location", "/p2p-public-elsewhere"}};
  ScriptedAnswer chunked = ScriptedAnswer::json(R"({"job":"x"})");
  chunked.chunked = true;
  const std::string ok(samplePoolAnswer);
  const std::vector<ForwardedCase> cases = {
      {"info", infoRequest, ScriptedAnswer::json(ok), true},
      {"job", jobRequest, ScriptedAnswer::json(R"({"job":"abc","target":"00ff"})"), true},
      {"share with the largest nonce", shareRequest, ScriptedAnswer::json(R"({"accepted":true})"), true},
      {"a request of exactly 2048 bytes", longest, ScriptedAnswer::json(ok), true},
      {"an answer in a chunked body", infoRequest, chunked, true},
      {"an answer of exactly 100,000 bytes", infoRequest, ScriptedAnswer::json(jsonOfSize(100'000)), true},
      {"an answer of 100,001 bytes", infoRequest, ScriptedAnswer::json(jsonOfSize(100'001)), false},
      {"an empty answer", infoRequest, ScriptedAnswer::json(""), false},
      {"an answer that is not JSON", infoRequest, ScriptedAnswer::json("accepted"), false},
      {"status 400 with a JSON error", infoRequest, ScriptedAnswer::withStatus(400, R"({"error":"no"})"), false},
      {"status 302, not followed", infoRequest, found, false},
      {"status 500", infoRequest, ScriptedAnswer::withStatus(500, "{}"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().script(pool, c.answer);
    // Clearing the recorded requests before each exchange makes the count below belong to this
    // case alone.
    service().forgetRequests();
    auto end = ask({frame(c.request)});
    auto seen = service().requests();
    // Fatal, unlike the checks after it, because front() on an empty list is undefined.
    ASSERT_EQ(seen.size(), 1u) << "the pool service was not asked exactly once";
    const auto& r = seen.front();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, pool);
    EXPECT_EQ(r.body, c.request) << "the request is forwarded byte for byte";
    EXPECT_EQ(r.header("Content-Type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(r.header("X-QIV-Pool-Bridge"), std::optional<std::string>("1"));
    EXPECT_EQ(r.header("Content-Length"), std::optional<std::string>(std::to_string(c.request.size())));
    if (c.served) {
      EXPECT_TRUE(end.closed) << end;
      // The scripted body is the plain text, so the chunked case also checks that the chunk
      // framing is gone by the time the answer is framed for the stream.
      EXPECT_EQ(end.frameBody(), std::optional<std::string>(c.answer.body)) << end;
    } else {
      EXPECT_TRUE(end.wasReset()) << end;
      // A refused answer must not travel in part: a first piece of the 100,001 bytes sent ahead of
      // the reset would fail here.
      EXPECT_TRUE(end.received.empty()) << end;
    }
  }
  // The last case leaves a 500 scripted, while the slot test below expects samplePoolAnswer
  // without scripting it.
  service().script(pool, ScriptedAnswer::json(std::string(samplePoolAnswer)));
}

struct RefusedCase {
  const char* name;
  std::vector<p2p::Bytes> writes;
  // Cases that give only a name and writes keep this false. The last case sets it, since with no
  // writes the end of the stream is all the server gets.
  bool endWrite = false;
};

// Requests the server refuses without calling the pool service.
TEST_F(MiningPoolServing, RefusesBadRequestsWithoutCallingThePool) {
  std::string over = infoRequest + std::string(2049 - infoRequest.size(), ' ');
  // Only the length header is sent and the end of the stream is not requested, so the announced
  // length is all the server has to judge.
  auto overHeader = lengthHeader(2049);
  const std::vector<RefusedCase> cases = {
      {"a frame of 2049 bytes", {frame(over)}},
      {"a frame announcing 2049 bytes, nothing after", {overHeader}},
      {"a frame announcing 0 bytes", {lengthHeader(0)}},
      {"info with a further member", {frame(R"({"op":"info","x":1})")}},
      {"an empty object", {frame("{}")}},
      {"op in capitals", {frame(R"({"OP":"info"})")}},
      {"a nonce written as a string",
       {frame(R"({"op":"share","nonce":"1","job":"Ab9_-Ab9_-Ab9_-Ab9_-Ab9_-Ab9_-xy"})")}},
      {"a nonce of 2^52", {frame(R"({"op":"share","nonce":4503599627370496,"job":"Ab9_-Ab9_-Ab9_-Ab9_-Ab9_-Ab9_-xy"})")}},
      {"an address with an uppercase digit", {frame(R"({"op":"job","address":"c)" + std::string(71, 'e') + "E\"}")}},
      {"not JSON", {frame("op=info")}},
      {"a top-level array", {frame(R"(["info"])")}},
      {"the stream ends before any byte", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().forgetRequests();
    auto end = ask(c.writes, c.endWrite);
    EXPECT_TRUE(end.wasReset()) << end;
    EXPECT_TRUE(end.received.empty()) << end;
    EXPECT_TRUE(service().requests().empty()) << "the pool service was called";
  }
}

// Eight pool streams that never send hold every slot until the server's
// 15-second deadline resets them; a ninth, well-formed, is reset meanwhile
// without reaching the pool service.
TEST_F(MiningPoolServing, EightSilentRequestersHoldEverySlotUntilTheirDeadline) {
  // Fatal, since with fewer than eight streams open a slot would be left for the ninth request.
  ASSERT_EQ(world->client->openSilent(world->server->id(), poolProto, 8), 8u);
  service().forgetRequests();
  auto ninth = ask({frame(infoRequest)});
  EXPECT_TRUE(ninth.wasReset()) << ninth;
  EXPECT_TRUE(service().requests().empty()) << "the ninth request reached the pool service";

  auto silent = world->client->endOfSilent();
  ASSERT_EQ(silent.size(), 8u);
  for (const auto& s : silent) {
    EXPECT_TRUE(s.wasReset()) << s;
    EXPECT_TRUE(s.received.empty()) << s;
  }
  // The same request the ninth stream sent is now answered, which shows that the resets gave the
  // slots back.
  auto after = ask({frame(infoRequest)});
  EXPECT_EQ(after.frameBody(), std::optional<std::string>(samplePoolAnswer)) << after;
}

}  // namespace
}  // namespace qiv::e2e
