/*
 * Reads, writes and edits multiaddresses, whose one stored state is the concatenated binary form.
 * Text is split at slashes and each value encoded through multiaddr_value, while binary input is
 * walked component by component and checked before it is copied. Printing, splitting and searching
 * find the components again with locate, so component boundaries are recomputed on each call and
 * never stored. Since components simply follow one another, joining and cutting addresses are byte
 * operations at those boundaries.
 */
#include "p2p/multiformats/multiaddr.h"

#include <algorithm>

#include "p2p/base/quote.h"
#include "p2p/multiformats/multiaddr_path.h"
#include "p2p/multiformats/multiaddr_value.h"
#include "p2p/multiformats/varint.h"

namespace p2p {
namespace {

// One component located in binary form: its protocol, its value, and where
// it begins and ends.
struct Located {
  const ProtocolInfo* protocol = nullptr;
  // A view into the bytes passed to locate, so it is valid only as long as they are; toComponent
  // makes the owning copy.
  BytesView value;
  size_t begin = 0, end = 0;
};

// Reads the framing of the component at `pos`: code, length and value
// bytes, without judging the value.
Result<Located> locate(BytesView bytes, size_t pos) {
  // `rest` shrinks as fields are read, and the end offset is worked out from what is left. For
  // /tcp/80, bytes 06 00 50 at pos 0, two bytes remain after the code and the size is 2, so end =
  // 3 - 2 + 2 = 3.
  BytesView rest = bytes.subspan(pos);
  auto code = varint::take(rest);
  if (!code) return code.error().wrap("multiaddr: protocol code");
  const ProtocolInfo* p = protocolByCode(*code);
  if (!p) return fail("multiaddr: unknown protocol code " + std::to_string(*code));
  // Stays 0 for a protocol without a value, whose component is then its code alone.
  uint64_t size = 0;
  if (p->sizeBits > 0) {
    size = uint64_t(p->sizeBits) / 8;
  } else if (p->sizeBits < 0) {
    auto len = varint::take(rest);
    if (!len) return len.error().wrap("multiaddr: value length of " + std::string(p->name));
    size = *len;
  }
  // The comparison is made in 64 bits, before the narrowing to size_t, so a huge declared length
  // is refused here and first() stays in range.
  if (size > rest.size()) return fail("multiaddr: value of " + std::string(p->name) + " truncated");
  Located c;
  c.protocol = p;
  c.value = rest.first(size_t(size));
  c.begin = pos;
  c.end = bytes.size() - rest.size() + size_t(size);
  return c;
}

// Every component of bytes built by this codec; stops at the first one
// that is not well framed (only possible with hand-made components).
std::vector<Located> locateAll(BytesView bytes) {
  std::vector<Located> out;
  // The walk ends because a located component consumes at least its code, which moves pos forward.
  for (size_t pos = 0; pos < bytes.size();) {
    auto c = locate(bytes, pos);
    if (!c) break;
    out.push_back(*c);
    pos = c->end;
  }
  return out;
}

Component toComponent(const Located& c) { return Component{c.protocol, Bytes(c.value.begin(), c.value.end())}; }

void appendComponent(Bytes& out, const ProtocolInfo& p, BytesView value) {
  varint::append(out, p.code);
  // Only variable-size values carry a length, matching what locate expects. The dns name "a"
  // becomes 35 01 61, while tcp port 80 becomes 06 00 50 with no length byte.
  if (p.sizeBits < 0) varint::append(out, value.size());
  append(out, value);
}

Result<Bytes> pathFromPercentSpelling(const ProtocolInfo& p, std::string_view text) {
  auto path = multiaddr_path::percentDecode(text);
  if (!path) return fail("invalid percent-encoding");
  // The decoded path goes through the same check as a plain one, so "%2Ftmp" gives "/tmp" and is
  // accepted as absolute.
  return multiaddr_value::fromText(p, asText(*path));
}

Error parseError(std::string_view text, std::string_view what) {
  return Error("failed to parse multiaddr " + goQuote(text) + ": " + std::string(what));
}

}  // namespace

Result<Component> Component::make(uint32_t code, BytesView value) {
  const ProtocolInfo* p = protocolByCode(code);
  if (!p) return fail("unknown protocol code " + std::to_string(code));
  // multiaddr_value::check accepts fixed-size values without looking at their length, so the
  // length has to be tested here. A value given to a protocol that takes none is left for check to
  // refuse.
  if (p->sizeBits > 0 && value.size() != size_t(p->sizeBits / 8)) {
    return fail(std::string(p->name) + " value must be " + std::to_string(p->sizeBits / 8) + " bytes");
  }
  auto ok = multiaddr_value::check(*p, value);
  if (!ok) return ok.error().wrap("invalid value for protocol " + std::string(p->name));
  return Component{p, Bytes(value.begin(), value.end())};
}

Result<Component> Component::fromText(uint32_t code, std::string_view valueText) {
  const ProtocolInfo* p = protocolByCode(code);
  if (!p) return fail("unknown protocol code " + std::to_string(code));
  // Handled before multiaddr_value::fromText, which fails for protocols without a value even when
  // the text is empty.
  if (p->sizeBits == 0) {
    if (!valueText.empty()) return fail("protocol " + std::string(p->name) + " takes no value");
    return Component{p, {}};
  }
  auto value = multiaddr_value::fromText(*p, valueText);
  if (!value) {
    return fail("invalid value " + goQuote(valueText) + " for protocol " + std::string(p->name) + ": " +
                value.error().message);
  }
  return Component{p, std::move(*value)};
}

std::string Component::valueText() const {
  if (!protocol) return {};
  return multiaddr_value::toText(*protocol, value);
}

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  // Tested before any other work, and the message gives just the length instead of quoting the
  // oversized text.
  if (text.size() > kMaxMultiaddrText) {
    return fail("failed to parse multiaddr: text of " + std::to_string(text.size()) + " bytes exceeds " +
                std::to_string(kMaxMultiaddrText));
  }
  // Trailing slashes are tolerated: "/ip4/1.2.3.4/" is "/ip4/1.2.3.4".
  std::string_view rest = text;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Text made up of slashes alone, such as "/", ends up here as well as the empty string.
  if (rest.empty()) return parseError(text, "empty multiaddr");
  if (rest.front() != '/') return parseError(text, "must begin with /");
  rest.remove_prefix(1);

  // Empty segments are kept, so a doubled slash is not skipped: in "/ip4//tcp/80" the ip4 value is
  // empty and is refused.
  std::vector<std::string_view> parts;
  for (size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
    parts.push_back(rest.substr(0, slash));
  }
  // `rest` now holds the last segment, and its end is the end of the trimmed text. The path case
  // below relies on that.
  parts.push_back(rest);

  Bytes out;
  for (size_t i = 0; i < parts.size(); ++i) {
    const ProtocolInfo* p = protocolByName(parts[i]);
    if (!p) return parseError(text, "unknown protocol " + std::string(parts[i]));
    if (p->sizeBits == 0) {
      appendComponent(out, *p, {});
      continue;
    }
    // Steps from the protocol name to its value, so "/ip4" with nothing after it fails here.
    if (++i == parts.size()) return parseError(text, "unexpected end of multiaddr");
    std::string_view value = parts[i];
    // A percent-spelled path occupies one segment, so further components can follow it; the plain
    // spelling takes all the remaining text.
    bool percentSpelled = p->isPath && multiaddr_path::isPercentSpelling(value);
    if (p->isPath && !percentSpelled) {
      // The path is everything that follows, its leading slash included.
      value = std::string_view(value.data() - 1, size_t(rest.data() + rest.size() - value.data()) + 1);
      // The path has swallowed the remaining segments, so this ends the loop once the component is
      // appended. For "/unix/tmp/a.sock" the value has become "/tmp/a.sock".
      i = parts.size();
    }
    auto bytes = percentSpelled ? pathFromPercentSpelling(*p, value) : multiaddr_value::fromText(*p, value);
    if (!bytes) {
      return parseError(text, "invalid value " + goQuote(value) + " for protocol " + std::string(p->name) +
                                  ": " + bytes.error().message);
    }
    appendComponent(out, *p, *bytes);
  }
  // Measured on the finished bytes, so text that parses still has to meet the limit fromBytes
  // applies.
  if (out.size() > kMaxMultiaddrBytes) {
    return parseError(text, "binary form exceeds " + std::to_string(kMaxMultiaddrBytes) + " bytes");
  }
  return Multiaddr(std::move(out));
}

Result<Multiaddr> Multiaddr::fromBytes(BytesView bytes) {
  if (bytes.empty()) return fail("multiaddr: empty multiaddr");
  if (bytes.size() > kMaxMultiaddrBytes) {
    return fail("multiaddr: " + std::to_string(bytes.size()) + " bytes exceed " +
                std::to_string(kMaxMultiaddrBytes));
  }
  // Because locate refuses truncated values, the walk either fails or stops exactly at the end of
  // the input, leaving no trailing bytes.
  for (size_t pos = 0; pos < bytes.size();) {
    auto c = locate(bytes, pos);
    if (!c) return c.error();
    auto ok = multiaddr_value::check(*c->protocol, c->value);
    if (!ok) return ok.error().wrap("multiaddr: invalid value for protocol " + std::string(c->protocol->name));
    pos = c->end;
  }
  return Multiaddr(Bytes(bytes.begin(), bytes.end()));
}

// No value is checked here. A malformed one can make locateAll stop early, so later calls would
// see fewer components than were passed.
Multiaddr Multiaddr::fromComponents(const std::vector<Component>& parts) {
  Bytes out;
  for (const auto& c : parts) {
    if (c.protocol) appendComponent(out, *c.protocol, c.value);
  }
  return Multiaddr(std::move(out));
}

std::string Multiaddr::toString() const {
  std::string out;
  for (const auto& c : locateAll(bytes_)) {
    out.push_back('/');
    out += c.protocol->name;
    if (c.protocol->sizeBits == 0) continue;
    if (c.protocol->isPath) {
      // The raw path is printed only when it is last and reads back unchanged. Otherwise its
      // slashes would be taken for separators, or text after it for part of the path.
      if (c.end == bytes_.size() && multiaddr_path::fitsRestOfText(c.value)) {
        out += asText(c.value);  // brings its own leading slash
      } else {
        out += '/' + multiaddr_path::percentEncode(c.value);
      }
      continue;
    }
    out.push_back('/');
    out += multiaddr_value::toText(*c.protocol, c.value);
  }
  return out;
}

std::vector<Component> Multiaddr::components() const {
  std::vector<Component> out;
  for (const auto& c : locateAll(bytes_)) out.push_back(toComponent(c));
  return out;
}

std::pair<std::optional<Component>, Multiaddr> Multiaddr::splitFirst() const {
  auto c = locate(bytes_, 0);
  // An empty address, or one whose first component is not well framed, comes back whole with no
  // component.
  if (bytes_.empty() || !c) return {std::nullopt, *this};
  return {toComponent(*c), Multiaddr(Bytes(bytes_.begin() + std::ptrdiff_t(c->end), bytes_.end()))};
}

std::pair<Multiaddr, std::optional<Component>> Multiaddr::splitLast() const {
  // Lengths can be read only from the front, so finding the last component means walking all of
  // them.
  auto all = locateAll(bytes_);
  if (all.empty()) return {*this, std::nullopt};
  const Located& last = all.back();
  return {Multiaddr(Bytes(bytes_.begin(), bytes_.begin() + std::ptrdiff_t(last.begin))), toComponent(last)};
}

Multiaddr Multiaddr::encapsulate(const Multiaddr& inner) const {
  Bytes out = bytes_;
  append(out, inner.bytes_);
  return Multiaddr(std::move(out));
}

Multiaddr Multiaddr::encapsulate(const Component& c) const {
  Bytes out = bytes_;
  if (c.protocol) appendComponent(out, *c.protocol, c.value);
  return Multiaddr(std::move(out));
}

Multiaddr Multiaddr::decapsulate(const Multiaddr& outer) const {
  if (outer.empty() || outer.bytes_.size() > bytes_.size()) return *this;
  auto all = locateAll(bytes_);
  // The match must start and end on component boundaries.
  std::vector<size_t> boundaries;
  // Ends are added in increasing order, which the binary search below requires.
  for (const auto& c : all) boundaries.push_back(c.end);
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    size_t begin = it->begin, end = begin + outer.bytes_.size();
    // Keeps the comparison below from reading past the end; an earlier start may still fit.
    if (end > bytes_.size()) continue;
    if (!std::equal(outer.bytes_.begin(), outer.bytes_.end(), bytes_.begin() + std::ptrdiff_t(begin))) continue;
    if (!std::binary_search(boundaries.begin(), boundaries.end(), end)) continue;
    return Multiaddr(Bytes(bytes_.begin(), bytes_.begin() + std::ptrdiff_t(begin)));
  }
  return *this;
}

std::optional<Component> Multiaddr::first(uint32_t code) const {
  for (const auto& c : locateAll(bytes_)) {
    if (c.protocol->code == code) return toComponent(c);
  }
  return std::nullopt;
}

std::optional<PeerId> Multiaddr::peerId() const {
  auto [rest, last] = splitLast();
  // Only the final component counts: an address ending in /p2p-circuit gives no peer ID even if a
  // /p2p component stands before it.
  if (!last || last->code() != proto::P2P) return std::nullopt;
  auto id = PeerId::fromBytes(last->value);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace p2p
