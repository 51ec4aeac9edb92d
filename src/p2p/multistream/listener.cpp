/*
 * Runs the answering side of a negotiation without doing any I/O. Each feed emits our header if it
 * is still due, decodes the dialer's messages, requires its header first and then answers
 * proposals one by one. A supported name ends the negotiation; others are refused and counted
 * until a limit is reached. The final outcome is stored and repeated on later calls.
 */
#include "p2p/multistream/listener.h"

#include <algorithm>

namespace p2p::multistream {

Result<Listener> Listener::create(std::vector<std::string> supported, size_t maxProposals) {
  for (const auto& p : supported) {
    auto ok = checkProtocolId(p);
    if (!ok) return fail(ok.error().wrap("protocol " + quoteForError(p)));
  }
  return Listener(std::move(supported), maxProposals);
}

bool Listener::supports(std::string_view id) const {
  return std::find(supported_.begin(), supported_.end(), id) != supported_.end();
}

Step Listener::start() {
  Step step;
  if (!started_) {
    started_ = true;
    appendMessage(step.output, kProtocolId);
  }
  // Set even when nothing is sent, so that feed() can return this step unchanged once the
  // negotiation is over.
  step.outcome = done_;
  return step;
}

Step Listener::feed(BytesView in) {
  Step step = start();
  if (!std::holds_alternative<NeedMore>(done_)) {
    if (step.selected()) step.leftover.assign(in.begin(), in.end());
    return step;
  }
  auto end = [&](Outcome outcome) {
    done_ = std::move(outcome);
    step.outcome = done_;
    // This moves the shared step out, so callers must return at once and fill in output and
    // leftover beforehand.
    return std::move(step);
  };
  while (!in.empty()) {
    auto msg = decoder_.next(in);
    if (!msg) return end(Failed{msg.error().wrap("multistream proposal")});
    if (!*msg) break;
    const std::string& text = **msg;
    if (!headerSeen_) {
      if (text != kProtocolId)
        return end(Failed{Error(kErrProtocol, "peer does not speak " + std::string(kProtocolId) +
                                                  ": it sent " + quoteForError(text))});
      headerSeen_ = true;
      continue;
    }
    if (supports(text)) {
      appendMessage(step.output, text);
      step.leftover.assign(in.begin(), in.end());
      return end(Selected{text});
    }
    // Tested before counting and after supports(): with a limit of 32, the 33rd unsupported
    // message fails, while a supported one is still accepted.
    if (answered_ == maxProposals_)
      return end(Failed{Error(kErrProtocol, "peer made more than " + std::to_string(maxProposals_) +
                                                " proposals without agreement")});
    ++answered_;
    // A list request uses up one of the allowed answers, just like a refusal.
    if (text == kList) {
      Bytes list = encodeProtocolListAnswer(supported_);
      append(step.output, list);
    } else {
      appendMessage(step.output, kNotAvailable);
    }
  }
  return step;
}

}  // namespace p2p::multistream
