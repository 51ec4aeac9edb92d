// Arbitrary bytes against both multistream-select roles. The first byte
// picks the role (listener, dialer, lazy dialer); the rest arrives in
// pieces whose sizes the data itself chooses. Checked on every run: the
// outcome never changes once reached, leftover is exactly the input past
// the last negotiation message, and everything a role sends parses back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "p2p/multistream/dialer.h"
#include "p2p/multistream/listener.h"

using namespace p2p;
using namespace p2p::multistream;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// What a role sent must be well-formed messages (the "ls" answer may be
// longer than a proposal, so the limit here is generous).
void checkOutput(MessageDecoder& decoder, BytesView out) {
  while (!out.empty()) {
    auto msg = decoder.next(out);
    check(msg.has_value());
  }
}

template <class Role>
void run(Role role, Step first, BytesView in) {
  MessageDecoder sent(64 * 1024);
  checkOutput(sent, first.output);
  bool finished = false;
  Outcome outcome = first.outcome;
  while (!in.empty()) {
    size_t n = std::min<size_t>(in.size(), 1 + in[0] % 16);
    BytesView piece = in.subspan(0, n);
    in = in.subspan(n);
    Step step = role.feed(piece);
    checkOutput(sent, step.output);
    if (finished) {
      // Finished roles answer the same and hand every byte on (when selected).
      check(step.output.empty());
      check(step.outcome.index() == outcome.index());
      if (step.selected()) check(step.leftover == Bytes(piece.begin(), piece.end()));
      continue;
    }
    if (!step.selected()) check(step.leftover.empty());
    if (step.selected()) {
      // Leftover is a suffix of this piece, never more.
      check(step.leftover.size() <= piece.size());
      check(std::equal(step.leftover.begin(), step.leftover.end(), piece.end() - step.leftover.size()));
      check(checkProtocolId(std::get<Selected>(step.outcome).protocol).has_value());
    }
    if (!step.needMore()) {
      finished = true;
      outcome = step.outcome;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  BytesView in(data + 1, size - 1);
  const std::vector<std::string> protocols = {"/noise", "/tls/1.0.0", "/yamux/1.0.0"};
  switch (data[0] % 3) {
    case 0: {
      auto l = Listener::create(protocols, 4);
      check(l.has_value());
      Step first = l->start();
      run(std::move(*l), std::move(first), in);
      break;
    }
    case 1: {
      auto d = Dialer::create(protocols);
      check(d.has_value());
      Step first = d->start();
      run(std::move(*d), std::move(first), in);
      break;
    }
    default: {
      auto d = Dialer::create({protocols[2]}, Dialer::Mode::Lazy);
      check(d.has_value());
      Step first = d->start(asBytes("early"));
      check(first.output.size() > 5);
      run(std::move(*d), Step{Bytes(first.output.begin(), first.output.end() - 5), first.outcome, {}}, in);
      break;
    }
  }
  return 0;
}
