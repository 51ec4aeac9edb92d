/*
 * Drives the two negotiation state machines over a byte stream. Each loop reads a chunk, feeds it
 * to the dialer or listener, writes the output of that step, and ends on agreement, failure, end
 * of stream or too much input. Bytes read past the agreement are handed back, since they are
 * already gone from the stream.
 */
#include "p2p/multistream/async_negotiation.h"

namespace p2p::multistream {
namespace {
constexpr size_t kChunk = 4096;
}

Task<Result<Agreement>> readAnswers(ByteStream& s, Dialer& dialer) {
  Bytes chunk(kChunk);
  size_t seen = 0;
  for (;;) {
    auto n = co_await s.readSome(chunk);
    if (!n) co_return n.error();
    if (*n == 0) co_return unexpectedEofError().wrap("protocol negotiation");
    seen += *n;
    auto step = dialer.feed(BytesView(chunk).first(*n));
    // Output goes out before the outcome is looked at, because a step that ends the negotiation
    // may still carry messages.
    if (!step.output.empty()) {
      if (auto st = co_await writeAll(s, step.output); !st) co_return st.error();
    }
    if (step.failed()) co_return std::get<Failed>(step.outcome).error;
    if (step.selected()) co_return Agreement{std::get<Selected>(step.outcome).protocol, std::move(step.leftover), {}};
    // Tested last, so an agreement in the chunk that crosses the limit still counts.
    if (seen > kMaxNegotiationBytes) co_return fail("protocol negotiation: answer too long");
  }
}

Task<Result<Agreement>> answerProposals(ByteStream& s, Listener& listener, Bytes pending, bool deferLastAnswer) {
  Bytes chunk(kChunk);
  size_t seen = 0;
  for (;;) {
    auto n = co_await s.readSome(chunk);
    if (!n) co_return n.error();
    if (*n == 0) co_return unexpectedEofError().wrap("protocol negotiation");
    seen += *n;
    auto step = listener.feed(BytesView(chunk).first(*n));
    // Appending keeps the caller's header ahead of the first answer. A listener not yet started
    // adds its own header to step.output, so pending should hold one only if start() has already
    // run.
    append(pending, step.output);
    // This must come before the write below, or the agreeing answer would be sent here and the
    // caller would have nothing to combine.
    if (step.selected() && deferLastAnswer)
      co_return Agreement{std::get<Selected>(step.outcome).protocol, std::move(step.leftover), std::move(pending)};
    if (!pending.empty()) {
      auto st = co_await writeAll(s, pending);
      if (!st) co_return st.error();
      pending.clear();
    }
    if (step.failed()) co_return std::get<Failed>(step.outcome).error;
    if (step.selected()) co_return Agreement{std::get<Selected>(step.outcome).protocol, std::move(step.leftover), {}};
    if (seen > kMaxNegotiationBytes) co_return fail("protocol negotiation: too long");
  }
}

}  // namespace p2p::multistream
