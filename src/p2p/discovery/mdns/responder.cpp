/*
 * Turns a query into response packets in three steps. The questions are first reduced to flags for
 * the records wanted, the flags then select records for the answer and additional sections, and
 * the sections are finally encoded, split over several packets if the TXT strings need it. An
 * announcement enters at the second step, as if the service's PTR had been asked for, so both
 * paths yield the same records.
 */
#include "p2p/discovery/mdns/responder.h"

#include <algorithm>
#include <optional>

namespace p2p::mdns {
namespace {

constexpr size_t kHeader = 12;
// The four opcode bits of the DNS flags; all zero is a standard query.
constexpr uint16_t kOpcodeMask = 0x7800;

struct Wanted {
  bool ptr = false, enumeration = false, srv = false, txt = false, a = false, aaaa = false;
  bool any() const { return ptr || enumeration || srv || txt || a || aaaa; }
};

bool asks(const Question& q, uint16_t type) { return q.type == type || q.type == ANY; }

// Flags gather over all questions, so a record asked for twice is still sent once. Questions of a
// class other than IN or ANY are skipped.
Wanted wantedBy(const Message& query, const InstanceNames& names) {
  Wanted w;
  for (const auto& q : query.questions) {
    if (q.cls != classIN && q.cls != ANY) continue;
    if (sameName(q.name, names.service) && asks(q, PTR)) w.ptr = true;
    if (sameName(q.name, serviceEnumerationName()) && asks(q, PTR)) w.enumeration = true;
    if (sameName(q.name, names.instance)) {
      if (asks(q, SRV)) w.srv = true;
      if (asks(q, TXT)) w.txt = true;
    }
    if (sameName(q.name, names.host)) {
      if (asks(q, A)) w.a = true;
      if (asks(q, AAAA)) w.aaaa = true;
    }
  }
  return w;
}

struct Sections {
  std::vector<Record> answers, additionals;
};

// Records asked for go in the answers, records useful with them (RFC 6763,
// section 12) in the additionals, none in both.
Sections recordsFor(const Wanted& w, const InstanceNames& n, const RecordSet& set, uint32_t ttl) {
  Sections s;
  if (w.enumeration) s.answers.push_back(ptrRecord(serviceEnumerationName(), n.service, ttl));
  if (w.ptr) s.answers.push_back(ptrRecord(n.service, n.instance, ttl));
  if (w.srv) s.answers.push_back(srvRecord(n.instance, kAnnouncedPort, n.host, ttl));
  if (w.txt) s.answers.push_back(txtRecord(n.instance, set.txt, ttl));
  if (w.a && set.ip4) s.answers.push_back(aRecord(n.host, *set.ip4, ttl));
  if (w.aaaa && set.ip6) s.answers.push_back(aaaaRecord(n.host, *set.ip6, ttl));
  // SRV names the host, so its addresses go along with it; PTR names the instance, so it brings
  // SRV and TXT as well. Each test below leaves out what the answers hold: PTR and TXT asked
  // together put TXT in the answers and only SRV, A and AAAA in the additionals.
  bool addSrvTxt = w.ptr, addIps = w.ptr || w.srv;
  if (addSrvTxt && !w.srv) s.additionals.push_back(srvRecord(n.instance, kAnnouncedPort, n.host, ttl));
  if (addSrvTxt && !w.txt) s.additionals.push_back(txtRecord(n.instance, set.txt, ttl));
  if (addIps && !w.a && set.ip4) s.additionals.push_back(aRecord(n.host, *set.ip4, ttl));
  if (addIps && !w.aaaa && set.ip6) s.additionals.push_back(aaaaRecord(n.host, *set.ip6, ttl));
  return s;
}

size_t sizeOf(const std::vector<Record>& rs) {
  size_t n = 0;
  for (const auto& r : rs) n += encodedSize(r);
  return n;
}

size_t sizeOf(const std::vector<Question>& qs) {
  size_t n = 0;
  for (const auto& q : qs) {
    // One byte for the root label that ends the name, four for type and class. Each label adds its
    // length byte, so "a.local" costs 5 + 2 + 6 = 13.
    n += 1 + 4;
    for (const auto& l : q.name) n += 1 + l.size();
  }
  return n;
}

// Builds packets from the sections. The TXT record is the one record that
// can outgrow a packet: its strings are spread over as many packets as
// needed, each with all other records. Sizes are counted without
// compression, so a packet is never larger than estimated.
std::vector<Bytes> packets(const Message& base, Sections s) {
  // The TXT record is taken out of its section first, so that what stays behind can be repeated in
  // each packet and its size counted once.
  std::optional<Record> txt;
  bool txtIsAnswer = false;
  size_t txtAt = 0;  // its place in its section, kept in every packet
  for (auto* sec : {&s.answers, &s.additionals}) {
    auto it = std::find_if(sec->begin(), sec->end(), [](const Record& r) { return r.type == TXT; });
    if (it == sec->end()) continue;
    txt = std::move(*it);
    txtIsAnswer = sec == &s.answers;
    txtAt = size_t(it - sec->begin());
    sec->erase(it);
  }
  // Echoed questions count too, so a legacy answer has less room left for TXT strings.
  const size_t fixed = kHeader + sizeOf(base.questions) + sizeOf(s.answers) + sizeOf(s.additionals);
  std::vector<Bytes> out;
  auto emit = [&](std::optional<Record> part) {
    Message m = base;
    m.answers = s.answers;
    m.additionals = s.additionals;
    if (part) {
      auto& sec = txtIsAnswer ? m.answers : m.additionals;
      // The other records of the section are the same in each packet, so the index noted at
      // removal still fits.
      sec.insert(sec.begin() + long(txtAt), std::move(*part));
    }
    // A packet that fails to encode is left out; the others still go.
    if (auto bytes = encode(m)) out.push_back(std::move(*bytes));
  };
  // The usual case: no TXT, or one that fits whole and so keeps its cache-flush bit.
  if (!txt || fixed + encodedSize(*txt) <= kMaxResponsePacket) {
    emit(std::move(txt));
    return out;
  }
  Record empty = *txt;
  std::get<Txt>(empty.data).strings.clear();
  const size_t txtBase = encodedSize(empty) - 1;  // less the one byte an empty TXT counts
  // Parts of one TXT set must not flush each other from caches.
  empty.cacheFlush = false;
  // Each part starts as a copy of this one, with the name, TTL and cleared flush bit but no
  // strings.
  Record part = empty;
  size_t used = fixed + txtBase;
  for (const auto& str : std::get<Txt>(txt->data).strings) {
    size_t need = 1 + str.size();
    // With 350 bytes used and strings of 100, each needing 101, ten fit (1360); the eleventh would
    // make 1461, over 1452, and starts a new packet. The test for an empty part places a string
    // even when it does not fit, so the loop never emits a part without strings.
    if (!std::get<Txt>(part.data).strings.empty() && used + need > kMaxResponsePacket) {
      emit(std::move(part));
      part = empty;
      used = fixed + txtBase;
    }
    std::get<Txt>(part.data).strings.push_back(str);
    used += need;
  }
  // The last part is still open when the strings run out.
  emit(std::move(part));
  return out;
}

Message responseBase() {
  Message m;
  m.flags = Message::kResponse | Message::kAuthoritative;
  return m;
}

}  // namespace

const Name& serviceEnumerationName() {
  static const Name n = nameFromText("_services._dns-sd._udp.local");
  return n;
}

InstanceNames InstanceNames::make(const std::string& serviceName, const std::string& instanceName) {
  InstanceNames n;
  n.service = nameFromText(serviceName);
  n.instance = n.service;
  // The instance name goes in as one label, so a dot inside it would not split it.
  n.instance.insert(n.instance.begin(), instanceName);
  n.host = {instanceName, "local"};
  return n;
}

std::vector<Bytes> answer(const Message& query, const InstanceNames& names, const RecordSet& set, bool legacy) {
  // Responses are ignored, or responders sharing the multicast group would answer one another.
  if (query.isResponse() || (query.flags & kOpcodeMask) != 0) return {};
  Wanted w = wantedBy(query, names);
  if (!w.any()) return {};
  Sections s = recordsFor(w, names, set, legacy ? kLegacyTtl : kRecordTtl);
  Message base = responseBase();
  if (legacy) {
    base.id = query.id;
    base.questions = query.questions;
    // A legacy querier is a plain DNS resolver, which does not know the flush bit and would read
    // it as part of the class.
    for (auto* sec : {&s.answers, &s.additionals})
      for (auto& r : *sec) r.cacheFlush = false;
  }
  return packets(base, std::move(s));
}

std::vector<Bytes> announcement(const InstanceNames& names, const RecordSet& set, uint32_t ttl) {
  Wanted w;
  w.ptr = true;
  return packets(responseBase(), recordsFor(w, names, set, ttl));
}

}  // namespace p2p::mdns
