#pragma once
// What a protocol's codec says about its messages in one place: its name in
// error texts, its two error ids and its size limit. The shared readers
// and writers (protobuf.h, length_prefixed.h) build their errors from it,
// so every codec words and classifies a refusal the same way.
#include <cstddef>
#include <string>
#include <string_view>

#include "p2p/base/result.h"

namespace p2p {

struct MessageRules {
  std::string_view name;         // put in front of every error text: "kad"
  std::string_view malformedId;  // a message or length prefix that does not parse
  std::string_view tooLargeId;   // a body past maxSize
  size_t maxSize = 0;            // of a message body, in bytes
  // The longest length prefix read. A prefix still going on after it is
  // too large when it is shorter than a varint's ten bytes (a length that
  // needs more bytes is past the limit), and malformed at ten.
  size_t longestPrefix = 10;

  Error malformed(std::string_view what) const { return Error(malformedId, std::string(name) + ": " + std::string(what)); }
  Error tooLarge(size_t size) const;
  // tooLarge() for a body past maxSize.
  Status checkSize(size_t size) const;
};

}  // namespace p2p
