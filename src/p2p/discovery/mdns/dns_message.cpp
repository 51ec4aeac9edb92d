/*
 * Converts DNS messages between wire bytes and Message values, with helpers for names and common
 * records. decode checks the header counts, then a Reader walks the packet once, each read
 * advancing its position; the first error ends the parse. encode appends to a Writer, whose buffer
 * starts with the header, so buffer offsets double as compression pointer targets. Both sides
 * handle the top bit of the class field separately, as a flag.
 */
#include "p2p/discovery/mdns/dns_message.h"

#include <map>

namespace p2p::mdns {
namespace {

constexpr size_t kHeader = 12;
// The least a question (root name, type, class) and a record (root name,
// type, class, TTL, data length) take on the wire.
constexpr size_t kMinQuestion = 5;
constexpr size_t kMinRecord = 11;
// The top bit of the class field: in a question it asks for a unicast reply, in a record it is the
// cache-flush flag. Class 1 with the flag travels as 0x8001.
constexpr uint16_t kTopBit = 0x8000;
// Offsets a compression pointer can express.
constexpr size_t kMaxPointerTarget = 0x3fff;

// Folds ASCII letters only and ignores the locale, so the bytes of UTF-8 labels compare exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Cursor over one packet. It views the caller's bytes without owning them, and pos_ stays within
// the message as long as the callers of take respect its precondition.
class Reader {
 public:
  explicit Reader(BytesView msg) : msg_(msg) {}

  size_t pos() const { return pos_; }
  size_t left() const { return msg_.size() - pos_; }

  Result<uint16_t> u16() {
    if (left() < 2) return fail("dns: message cut short");
    uint16_t v = uint16_t(msg_[pos_] << 8 | msg_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<uint32_t> u32() {
    if (left() < 4) return fail("dns: message cut short");
    uint32_t v = uint32_t(msg_[pos_]) << 24 | uint32_t(msg_[pos_ + 1]) << 16 | uint32_t(msg_[pos_ + 2]) << 8 |
                 uint32_t(msg_[pos_ + 3]);
    pos_ += 4;
    return v;
  }

  // A name at the current position; compression pointers may lead
  // anywhere earlier in the message, never forward or onto themselves,
  // so following them always ends.
  Result<Name> name() {
    Name out;
    size_t wire = 1;  // the root label
    size_t cur = pos_;
    // Start of the run of labels being read. Each jump must land strictly before it, so it shrinks
    // every time and a pointer loop is impossible.
    size_t segmentStart = pos_;
    bool jumped = false;
    for (;;) {
      if (cur >= msg_.size()) return fail("dns: name cut short");
      uint8_t b = msg_[cur];
      if (b == 0) {
        if (!jumped) pos_ = cur + 1;
        return out;
      }
      if ((b & 0xc0) == 0xc0) {
        if (cur + 1 >= msg_.size()) return fail("dns: name cut short");
        // The low 14 bits are an offset from the start of the message: c0 0c points at byte 12,
        // just after the header.
        size_t target = size_t(b & 0x3f) << 8 | msg_[cur + 1];
        if (target >= segmentStart) return fail("dns: compression pointer does not point back");
        // The name ends in the enclosing data right after its first pointer; later jumps must not
        // move the read position.
        if (!jumped) pos_ = cur + 2;
        jumped = true;
        cur = segmentStart = target;
        continue;
      }
      if (b & 0xc0) return fail("dns: reserved label type");
      size_t len = b;
      if (cur + 1 + len > msg_.size()) return fail("dns: name cut short");
      // Counts the expanded name, including labels reached through pointers, so compression cannot
      // build a name beyond the limit.
      wire += len + 1;
      if (wire > kMaxName) return fail("dns: name longer than 255 bytes");
      out.emplace_back(reinterpret_cast<const char*>(msg_.data() + cur + 1), len);
      cur += 1 + len;
    }
  }

  // No bounds check of its own: callers must first make sure that n bytes are left.
  BytesView take(size_t n) {
    BytesView v = msg_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

 private:
  BytesView msg_;
  size_t pos_ = 0;
};

Result<Question> readQuestion(Reader& r) {
  Question q;
  auto name = r.name();
  if (!name) return name.error();
  q.name = std::move(*name);
  auto type = r.u16();
  if (!type) return type.error();
  auto cls = r.u16();
  if (!cls) return cls.error();
  q.type = *type;
  q.cls = *cls & ~kTopBit;
  q.unicastResponse = *cls & kTopBit;
  return q;
}

// Expects len to fit in the rest of the message, as readRecord has checked. On success exactly len
// bytes have been consumed, so the next record starts in the right place.
Result<RecordData> readData(Reader& r, uint16_t type, size_t len) {
  const size_t end = r.pos() + len;
  // A name is bounded by the message rather than by its record, so this catches one that ends
  // before or after the declared length.
  auto exact = [&](RecordData d) -> Result<RecordData> {
    if (r.pos() != end) return fail("dns: record data of the wrong length");
    return d;
  };
  switch (type) {
    case PTR: {
      auto n = r.name();
      if (!n) return n.error();
      return exact(std::move(*n));
    }
    case SRV: {
      // Three 16-bit fields take 6 bytes and the shortest name 1. This check is also what allows
      // the u16 results below to be dereferenced unchecked.
      if (len < 7) return fail("dns: record data of the wrong length");
      Srv s;
      s.priority = *r.u16();
      s.weight = *r.u16();
      s.port = *r.u16();
      auto n = r.name();
      if (!n) return n.error();
      s.target = std::move(*n);
      return exact(std::move(s));
    }
    case TXT: {
      Txt t;
      // No strings at all reads as one empty string (RFC 6763, section 6.1).
      if (len == 0) t.strings.emplace_back();
      // Each string is a length byte and that many bytes. Since none may pass `end`, the loop
      // stops exactly there and needs no call to exact.
      while (r.pos() < end) {
        if (t.strings.size() == kMaxTxtStrings) return fail("dns: TXT record with too many strings");
        size_t n = r.take(1)[0];
        if (r.pos() + n > end) return fail("dns: TXT string runs past its record");
        auto s = r.take(n);
        t.strings.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
      }
      return t;
    }
    case A: {
      if (len != 4) return fail("dns: record data of the wrong length");
      Ip4 ip;
      auto b = r.take(4);
      std::copy(b.begin(), b.end(), ip.begin());
      return ip;
    }
    case AAAA: {
      if (len != 16) return fail("dns: record data of the wrong length");
      Ip6 ip;
      auto b = r.take(16);
      std::copy(b.begin(), b.end(), ip.begin());
      return ip;
    }
    default: {
      // Unknown types keep their bytes as they are. A compression pointer inside them is not
      // expanded, and its offset refers to the original packet.
      auto b = r.take(len);
      return RawData{Bytes(b.begin(), b.end())};
    }
  }
}

Result<Record> readRecord(Reader& r) {
  Record rec;
  auto name = r.name();
  if (!name) return name.error();
  rec.name = std::move(*name);
  auto type = r.u16();
  if (!type) return type.error();
  auto cls = r.u16();
  if (!cls) return cls.error();
  auto ttl = r.u32();
  if (!ttl) return ttl.error();
  auto len = r.u16();
  if (!len) return len.error();
  if (*len > r.left()) return fail("dns: record data runs past the message");
  rec.type = *type;
  rec.cls = *cls & ~kTopBit;
  rec.cacheFlush = *cls & kTopBit;
  rec.ttl = *ttl;
  auto data = readData(r, rec.type, *len);
  if (!data) return data.error();
  rec.data = std::move(*data);
  return rec;
}

// Builds one message in `out`. It must hold the message from its first header byte, because name
// stores offsets into it as pointer targets.
class Writer {
 public:
  Bytes out;

  void u16(uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  void u32(uint32_t v) {
    u16(uint16_t(v >> 16));
    u16(uint16_t(v));
  }

  Status name(const Name& n) {
    // The whole name is validated before its first byte is written, and the limit applies to the
    // uncompressed length even if a pointer will shorten it.
    size_t wire = 1;
    for (const auto& l : n) {
      if (l.empty() || l.size() > kMaxLabel) return fail("dns: label empty or longer than 63 bytes");
      wire += l.size() + 1;
    }
    if (wire > kMaxName) return fail("dns: name longer than 255 bytes");
    for (size_t i = 0; i < n.size(); ++i) {
      // Looks for the longest suffix already written, starting with the whole name. If
      // "_udp.local" begins at offset 17, a later "x._udp.local" becomes the label "x" and the
      // pointer c0 11.
      std::string suffix = suffixKey(n, i);
      if (auto it = offsets_.find(suffix); it != offsets_.end()) {
        u16(uint16_t(0xc000 | it->second));
        return {};
      }
      // Suffixes past the 14-bit range are still written, but not remembered, as no pointer could
      // reach them.
      if (out.size() <= kMaxPointerTarget) offsets_.emplace(std::move(suffix), out.size());
      out.push_back(uint8_t(n[i].size()));
      append(out, asBytes(n[i]));
    }
    out.push_back(0);
    return {};
  }

 private:
  // Labels joined by their lengths, so "a.b" and a label "a.b" differ.
  // Case counts: a pointer must not change how a name is spelt (instance
  // names are shown to people as they were written).
  static std::string suffixKey(const Name& n, size_t from) {
    std::string k;
    for (size_t i = from; i < n.size(); ++i) {
      k.push_back(char(n[i].size()));
      k += n[i];
    }
    return k;
  }
  std::map<std::string, size_t> offsets_;
};

// Chooses the layout by the variant alternative held, not by the record's type field, so whoever
// builds a Record must keep the two in agreement.
Status writeData(Writer& w, const RecordData& d) {
  if (auto* n = std::get_if<Name>(&d)) return w.name(*n);
  if (auto* s = std::get_if<Srv>(&d)) {
    w.u16(s->priority);
    w.u16(s->weight);
    w.u16(s->port);
    return w.name(s->target);
  }
  if (auto* t = std::get_if<Txt>(&d)) {
    // An empty TXT record is one empty string (RFC 6763, section 6.1).
    if (t->strings.empty()) w.out.push_back(0);
    for (const auto& s : t->strings) {
      if (s.size() > 255) return fail("dns: TXT string longer than 255 bytes");
      w.out.push_back(uint8_t(s.size()));
      append(w.out, asBytes(s));
    }
    return {};
  }
  if (auto* a = std::get_if<Ip4>(&d)) {
    append(w.out, *a);
    return {};
  }
  if (auto* a = std::get_if<Ip6>(&d)) {
    append(w.out, *a);
    return {};
  }
  append(w.out, std::get<RawData>(d).bytes);
  return {};
}

Status writeRecord(Writer& w, const Record& r) {
  P2P_TRY_STATUS(w.name(r.name));
  w.u16(r.type);
  w.u16(uint16_t(r.cls | (r.cacheFlush ? kTopBit : 0)));
  w.u32(r.ttl);
  // The data length is known only after compression, so two zero bytes hold its place and are
  // filled in, high byte first, once the data is written.
  size_t lenAt = w.out.size();
  w.u16(0);
  P2P_TRY_STATUS(writeData(w, r.data));
  size_t len = w.out.size() - lenAt - 2;
  if (len > 0xffff) return fail("dns: record data longer than 65535 bytes");
  w.out[lenAt] = uint8_t(len >> 8);
  w.out[lenAt + 1] = uint8_t(len);
  return {};
}

// Uncompressed wire size: a length byte per label plus the root byte. "a.local" takes 1 + 2 + 6 =
// 9.
size_t nameSize(const Name& n) {
  size_t s = 1;
  for (const auto& l : n) s += l.size() + 1;
  return s;
}

}  // namespace

// Splits at every dot, with no escapes, so a label that itself contains a dot must be put into a
// Name directly. A trailing dot adds nothing, but "a..b" yields an empty label, which encoding
// refuses.
Name nameFromText(std::string_view dotted) {
  Name n;
  while (!dotted.empty()) {
    auto dot = dotted.find('.');
    n.emplace_back(dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return n;
}

std::string nameText(const Name& n) {
  std::string s;
  for (const auto& l : n) {
    if (!s.empty()) s.push_back('.');
    s += l;
  }
  return s;
}

// Ignores ASCII case, as DNS name matching does, unlike the compression keys in Writer, which keep
// it.
bool sameName(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j)
      if (lower(a[i][j]) != lower(b[i][j])) return false;
  }
  return true;
}

// The only builder here that leaves the cache-flush flag off: many hosts share a service's PTR
// name, and the flag would tell receivers to drop the others' records.
Record ptrRecord(Name name, Name target, uint32_t ttl) {
  return Record{std::move(name), PTR, classIN, false, ttl, std::move(target)};
}
Record srvRecord(Name name, uint16_t port, Name target, uint32_t ttl) {
  return Record{std::move(name), SRV, classIN, true, ttl, Srv{0, 0, port, std::move(target)}};
}
Record txtRecord(Name name, std::vector<std::string> strings, uint32_t ttl) {
  return Record{std::move(name), TXT, classIN, true, ttl, Txt{std::move(strings)}};
}
Record aRecord(Name name, Ip4 ip, uint32_t ttl) { return Record{std::move(name), A, classIN, true, ttl, ip}; }
Record aaaaRecord(Name name, Ip6 ip, uint32_t ttl) { return Record{std::move(name), AAAA, classIN, true, ttl, ip}; }

Result<Message> decode(BytesView packet) {
  if (packet.size() > kMaxPacket) return fail("dns: packet larger than 9000 bytes");
  if (packet.size() < kHeader) return fail("dns: message cut short");
  Reader r(packet);
  Message m;
  // The size check above covers all six header fields, so these reads cannot fail. They must stay
  // in wire order.
  m.id = *r.u16();
  m.flags = *r.u16();
  size_t qd = *r.u16(), an = *r.u16(), ns = *r.u16(), ar = *r.u16();
  // Counts checked against what the packet can hold before anything is
  // reserved, so a header claiming 65535 records costs nothing.
  if (qd + an + ns + ar > kMaxRecords) return fail("dns: too many records");
  // One question and two records need at least 5 + 2 * 11 = 27 bytes after the header.
  if (qd * kMinQuestion + (an + ns + ar) * kMinRecord > r.left())
    return fail("dns: counts larger than the message holds");
  m.questions.reserve(qd);
  for (size_t i = 0; i < qd; ++i) {
    auto q = readQuestion(r);
    if (!q) return q.error();
    m.questions.push_back(std::move(*q));
  }
  for (auto [count, section] : {std::pair{an, &m.answers}, {ns, &m.authorities}, {ar, &m.additionals}}) {
    section->reserve(count);
    for (size_t i = 0; i < count; ++i) {
      auto rec = readRecord(r);
      if (!rec) return rec.error();
      section->push_back(std::move(*rec));
    }
  }
  if (r.left() != 0) return fail("dns: bytes after the last record");
  return m;
}

Result<Bytes> encode(const Message& m) {
  // The header has 16 bits per count; a larger section would be silently truncated by the casts
  // below.
  for (size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()})
    if (n > 0xffff) return fail("dns: more than 65535 entries in a section");
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(uint16_t(m.questions.size()));
  w.u16(uint16_t(m.answers.size()));
  w.u16(uint16_t(m.authorities.size()));
  w.u16(uint16_t(m.additionals.size()));
  for (const auto& q : m.questions) {
    P2P_TRY_STATUS(w.name(q.name));
    w.u16(q.type);
    w.u16(uint16_t(q.cls | (q.unicastResponse ? kTopBit : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *section) P2P_TRY_STATUS(writeRecord(w, r));
  // `out` is a member, so without the move the buffer would be copied.
  return std::move(w.out);
}

// Size without name compression, hence an upper bound on what the record adds to a message. The 10
// is type, class, TTL and data length (2 + 2 + 4 + 2): an A record for "a.local" gives 9 + 10 + 4
// = 23.
size_t encodedSize(const Record& r) {
  size_t data = 0;
  if (auto* n = std::get_if<Name>(&r.data)) data = nameSize(*n);
  else if (auto* s = std::get_if<Srv>(&r.data)) data = 6 + nameSize(s->target);
  else if (auto* t = std::get_if<Txt>(&r.data)) {
    for (const auto& s : t->strings) data += 1 + s.size();
    if (t->strings.empty()) data = 1;
  } else if (std::holds_alternative<Ip4>(r.data)) data = 4;
  else if (std::holds_alternative<Ip6>(r.data)) data = 16;
  else data = std::get<RawData>(r.data).bytes.size();
  return nameSize(r.name) + 10 + data;
}

}  // namespace p2p::mdns
