/*
 * Runs the proposing side of a negotiation without doing any I/O. Starting yields the header and
 * first proposal; each later feed decodes the listener's messages, checks its header, and then
 * either accepts the echo, moves on to the next protocol or fails. The final outcome is stored and
 * repeated on later calls.
 */
#include "p2p/multistream/dialer.h"

namespace p2p::multistream {

Result<Dialer> Dialer::create(std::vector<std::string> protocols, Mode mode) {
  if (protocols.empty()) return fail("multistream dialer needs at least one protocol");
  if (mode == Mode::Lazy && protocols.size() != 1)
    return fail("lazy multistream selection takes exactly one protocol");
  // Checking every id here means that a bad one is reported before anything is sent, not midway
  // through the proposals.
  for (const auto& p : protocols) {
    auto ok = checkProtocolId(p);
    if (!ok) return fail(ok.error().wrap("protocol " + quoteForError(p)));
  }
  return Dialer(std::move(protocols), mode);
}

Step Dialer::start(BytesView earlyData) {
  Step step;
  // A second start() sends nothing; it only reports the outcome so far.
  if (started_) {
    step.outcome = done_;
    return step;
  }
  started_ = true;
  appendMessage(step.output, kProtocolId);
  appendMessage(step.output, protocols_[0]);
  if (mode_ == Mode::Lazy) append(step.output, earlyData);
  return step;
}

std::string Dialer::triedList() const {
  std::string list;
  // Stops at the pending proposal, so protocols that were never offered are not listed.
  for (size_t i = 0; i < protocols_.size() && i <= proposing_; ++i) {
    if (i) list += ", ";
    list += protocols_[i];
  }
  return list;
}

Step Dialer::finish(Outcome outcome) {
  done_ = std::move(outcome);
  Step step;
  step.outcome = done_;
  return step;
}

Step Dialer::feed(BytesView in) {
  // If start() was not called, the opening messages are produced here and lead this step's output.
  Step step = started_ ? Step{} : start();
  if (!std::holds_alternative<NeedMore>(done_)) {
    step.outcome = done_;
    // Once agreed, all input belongs to the chosen protocol and passes through untouched.
    if (step.selected()) step.leftover.assign(in.begin(), in.end());
    return step;
  }
  auto failWith = [&](std::string_view id, std::string msg) {
    Step end = finish(Failed{Error(id, std::move(msg))});
    // finish() makes a fresh Step, so output gathered earlier in this call has to be moved across.
    end.output = std::move(step.output);
    return end;
  };
  while (!in.empty()) {
    auto msg = decoder_.next(in);
    if (!msg) return failWith(msg.error().id, msg.error().wrap("multistream answer").message);
    // The message is incomplete; the decoder keeps the part it has for the next feed.
    if (!*msg) break;
    const std::string& text = **msg;
    if (!headerSeen_) {
      if (text != kProtocolId)
        return failWith(kErrProtocol, "peer does not speak " + std::string(kProtocolId) +
                                          ": it sent " + quoteForError(text));
      headerSeen_ = true;
      continue;
    }
    if (text == protocols_[proposing_]) {
      Step end = finish(Selected{text});
      end.output = std::move(step.output);
      // The decoder has advanced in past the echo, so what remains is application data.
      end.leftover.assign(in.begin(), in.end());
      return end;
    }
    if (text != kNotAvailable)
      return failWith(kErrProtocol, "unexpected answer " + quoteForError(text) + " to proposal " +
                                        quoteForError(protocols_[proposing_]));
    // With two protocols, the first refusal moves proposing_ from 0 to 1 and the second ends here,
    // as 1 + 1 equals 2.
    if (proposing_ + 1 == protocols_.size())
      return failWith(kErrNotSupported, "protocol not supported by peer (tried " + triedList() + ")");
    ++proposing_;
    appendMessage(step.output, protocols_[proposing_]);
  }
  return step;
}

}  // namespace p2p::multistream
