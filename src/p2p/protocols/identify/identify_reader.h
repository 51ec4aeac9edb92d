#pragma once
// Reading identify messages off a stream, without doing the reading: the
// caller hands in whatever bytes arrive and, at end of stream, takes the
// result. A peer sends one length-prefixed message and closes the stream;
// peers may also split the information over a few messages, which are
// merged (later values win, lists are joined).
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/base/length_prefixed.h"
#include "p2p/base/result.h"
#include "p2p/protocols/identify/identify_message.h"

namespace p2p::identify {

// Messages taken from one stream; anything after them is not read.
inline constexpr size_t kMaxMessagesPerStream = 10;

// Joins `next` into `into`: values that `next` carries replace those of
// `into`, addresses and protocols are appended without duplicates, up to
// kMaxListenAddrs / kMaxProtocols.
void mergeInto(Message& into, const Message& next);

class MessageReader {
 public:
  // Takes bytes read from the stream. Fails when a frame announces more
  // than kMaxMessageSize bytes or a message does not decode; after that, or
  // once kMaxMessagesPerStream messages are in, further bytes are ignored.
  Status feed(BytesView chunk);
  // False once reading more would be pointless (enough messages, or an error).
  bool wantsMore() const { return !stopped_; }
  size_t messageCount() const { return messages_; }
  // At end of stream: the merged messages. A failure or a truncated frame
  // after at least one complete message only ends the reading (what came
  // before is kept); with no complete message it is the result.
  Result<Message> finish() const;
  const DecodeNotes& notes() const { return notes_; }

 private:
  Status takeFrame();
  Status stop(Error e);

  FrameAssembler frame_{kMessageRules};  // at most one body of kMaxMessageSize
  Message merged_;
  DecodeNotes notes_;
  size_t messages_ = 0;
  bool stopped_ = false;
  std::optional<Error> error_;
};

}  // namespace p2p::identify
