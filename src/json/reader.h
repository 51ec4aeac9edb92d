#pragma once
// JSON reader for documents that come from other peers and local services.
//
// Hand-written because the exact acceptance rules are part of the node's
// contract with its peers, and the Debian JSON libraries each differ from
// them somewhere (duplicate names rejected or first-wins, invalid UTF-8
// refused, raw member text not kept, recursion without a depth bound):
//   - the full RFC 8259 grammar, one value with optional white space around;
//   - bytes of invalid UTF-8 inside strings are accepted; decoding replaces
//     each ill-formed byte by U+FFFD (a lone \uD800-style escape likewise);
//   - an object's member names may repeat, the last occurrence wins;
//   - the raw text of a member is its value's exact bytes, no white space.
//
// Every call works in one pass over its input, never recurses, and bounds
// nesting at maxDepth. Errors have the identity "json.syntax" (malformed
// text) or "json.type" (well-formed but of another kind than asked).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/bytes.h"
#include "p2p/base/result.h"

namespace qiv::json {

// Deepest nesting of arrays and objects that is accepted. Mainstream
// decoders (Go's encoding/json among them) accept this depth, so refusing
// less would make the node refuse documents other nodes serve; the reader
// keeps one byte per open level, so the bound costs 10 kB at most.
inline constexpr size_t maxDepth = 10000;

// Whether `doc` is exactly one JSON value with optional surrounding white
// space. Invalid UTF-8 inside strings does not make a document invalid: the
// decoders replace it, and peers serve such documents unchanged.
bool valid(p2p::BytesView doc);
bool valid(std::string_view doc);

// The same check, with the reason and byte offset of the first fault.
p2p::Status check(std::string_view doc);

enum class Kind { null, boolean, number, string, array, object };
// The kind of a raw value as returned by the decoders below (decided by its
// first byte; the value is not checked again).
Kind kindOf(std::string_view raw);

struct Member {
  std::string name;      // unescaped
  std::string_view raw;  // the value as written, a view into the document
};

// An object's members: every occurrence in document order, and a lookup by
// unescaped name that sees the last occurrence. Views point into the
// decoded document, which must outlive this object.
class RawObject {
 public:
  // Number of distinct names.
  size_t size() const { return lastByName_.size(); }
  // Raw text of the last member called `name`.
  std::optional<std::string_view> find(std::string_view name) const;
  // Every member, repeats included, in document order.
  const std::vector<Member>& members() const { return members_; }

 private:
  friend p2p::Result<RawObject> decodeObject(std::string_view doc);
  std::vector<Member> members_;
  std::map<std::string, std::string_view, std::less<>> lastByName_;
};

// Decodes a document whose top-level value is an object (or null, which
// gives an empty object). A document that is not valid, or whose top-level
// value is of another kind, is an error.
p2p::Result<RawObject> decodeObject(std::string_view doc);
p2p::Result<RawObject> decodeObject(p2p::BytesView doc);

// Decodes a document whose top-level value is an array (or null, which gives
// no elements) into the raw text of its elements, views into `doc`.
p2p::Result<std::vector<std::string_view>> decodeArray(std::string_view doc);
p2p::Result<std::vector<std::string_view>> decodeArray(p2p::BytesView doc);

// Decodes the raw text of one value as a string: a JSON string gives its
// unescaped text (always well-formed UTF-8), null gives the empty text, any
// other value or malformed text is an error. No white space may surround it.
p2p::Result<std::string> decodeString(std::string_view raw);

// Reads raw text made of decimal digits only (leading zeros allowed; no
// sign, fraction, exponent, quotes or white space) whose value is at most
// `max`. Empty text is an error.
p2p::Result<uint64_t> decodeUnsigned(std::string_view raw, uint64_t max);

}  // namespace qiv::json
