#pragma once
// The side that opened the channel: proposes protocols in order until the
// listener echoes one.
//
// The header and the first proposal are always sent together. In lazy mode
// (one protocol only) the caller may also send application data straight
// after them without waiting for the answer, saving a round trip; if the
// listener then refuses, that data is lost with the channel, which is the
// price go-multistream and js-libp2p accept for the same shortcut.
#include <string>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"
#include "p2p/multistream/message_codec.h"
#include "p2p/multistream/negotiation.h"

namespace p2p::multistream {

class Dialer {
 public:
  enum class Mode { Negotiate, Lazy };

  // `protocols` in order of preference; Lazy takes exactly one.
  static Result<Dialer> create(std::vector<std::string> protocols, Mode mode = Mode::Negotiate);

  // The opening bytes: header and first proposal, then (Lazy only)
  // `earlyData`, the application's first bytes.
  Step start(BytesView earlyData = {});
  // Bytes from the listener. After Selected or Failed further calls give
  // the same outcome back; bytes past the end of negotiation are leftover.
  Step feed(BytesView in);

  // True once start() has run in Lazy mode: application data may follow.
  bool mayWriteBeforeSelected() const { return mode_ == Mode::Lazy && started_; }
  const std::vector<std::string>& tried() const { return protocols_; }

 private:
  Dialer(std::vector<std::string> protocols, Mode mode)
      : protocols_(std::move(protocols)), mode_(mode) {}
  Step finish(Outcome outcome);
  std::string triedList() const;

  std::vector<std::string> protocols_;
  Mode mode_;
  MessageDecoder decoder_;
  size_t proposing_ = 0;  // index into protocols_ of the pending proposal
  bool started_ = false;
  bool headerSeen_ = false;
  Outcome done_ = NeedMore{};
};

}  // namespace p2p::multistream
