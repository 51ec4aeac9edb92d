/*
 * Passes DNS messages through libldns for comparison with the program's own codec. To encode, it
 * builds an ldns packet record by record, each part handed over to the one that holds it, so that
 * freeing the packet frees the whole tree; the wire bytes are then copied out. To decode, it lets
 * ldns parse the bytes and keeps only the verdict or the class values. Results reach callers as
 * copies in standard types, and what ldns allocated is released here.
 */
#include "mdns/ldns_codec.h"

// ldns defines bool as a macro unless stdbool.h came first.
#include <stdbool.h>

#include <ldns/ldns.h>

#include <cstdlib>

namespace qiv::bench {
namespace {

using namespace p2p::mdns;

ldns_rdf* dname(const Name& n) {
  p2p::Bytes wire;
  for (const auto& l : n) {
    wire.push_back(uint8_t(l.size()));
    wire.insert(wire.end(), l.begin(), l.end());
  }
  wire.push_back(0);
  return ldns_dname_new_frm_data(uint16_t(wire.size()), wire.data());
}

ldns_rdf* bytesRdf(ldns_rdf_type type, const void* data, size_t n) { return ldns_rdf_new_frm_data(type, n, data); }

ldns_rdf* u16Rdf(uint16_t v) {
  uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
  return bytesRdf(LDNS_RDF_TYPE_INT16, b, 2);
}

// The string must not pass 255 bytes, the most its single length byte can hold.
ldns_rdf* stringRdf(const std::string& s) {
  p2p::Bytes b{uint8_t(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return bytesRdf(LDNS_RDF_TYPE_STR, b.data(), b.size());
}

void pushData(ldns_rr* rr, const RecordData& d) {
  if (auto* n = std::get_if<Name>(&d)) {
    ldns_rr_push_rdf(rr, dname(*n));
  } else if (auto* s = std::get_if<Srv>(&d)) {
    ldns_rr_push_rdf(rr, u16Rdf(s->priority));
    ldns_rr_push_rdf(rr, u16Rdf(s->weight));
    ldns_rr_push_rdf(rr, u16Rdf(s->port));
    ldns_rr_push_rdf(rr, dname(s->target));
  } else if (auto* t = std::get_if<Txt>(&d)) {
    // TXT data needs at least one string, so an empty list goes out as one empty string, a single
    // zero byte.
    if (t->strings.empty()) ldns_rr_push_rdf(rr, stringRdf(""));
    for (const auto& s : t->strings) ldns_rr_push_rdf(rr, stringRdf(s));
  } else if (auto* a = std::get_if<Ip4>(&d)) {
    ldns_rr_push_rdf(rr, bytesRdf(LDNS_RDF_TYPE_A, a->data(), a->size()));
  } else if (auto* a6 = std::get_if<Ip6>(&d)) {
    ldns_rr_push_rdf(rr, bytesRdf(LDNS_RDF_TYPE_AAAA, a6->data(), a6->size()));
  } else {
    const auto& raw = std::get<RawData>(d).bytes;
    ldns_rr_push_rdf(rr, bytesRdf(LDNS_RDF_TYPE_UNKNOWN, raw.data(), raw.size()));
  }
}

// mDNS borrows the top bit of the class field: in a question it asks for a unicast reply, in a
// record it means cache flush. Class 1 with it set is 0x8001.
constexpr uint16_t kTopBit = 0x8000;

}  // namespace

LdnsVerdict ldnsDecode(p2p::BytesView packet) {
  ldns_pkt* pkt = nullptr;
  ldns_status st = ldns_wire2pkt(&pkt, packet.data(), packet.size());
  LdnsVerdict v{st == LDNS_STATUS_OK, ldns_get_errorstr_by_id(st) ? ldns_get_errorstr_by_id(st) : "?"};
  if (pkt) ldns_pkt_free(pkt);
  return v;
}

std::vector<uint16_t> ldnsClasses(p2p::BytesView packet) {
  ldns_pkt* pkt = nullptr;
  std::vector<uint16_t> out;
  if (ldns_wire2pkt(&pkt, packet.data(), packet.size()) != LDNS_STATUS_OK) return out;
  for (ldns_rr_list* list : {ldns_pkt_question(pkt), ldns_pkt_answer(pkt), ldns_pkt_authority(pkt),
                             ldns_pkt_additional(pkt)})
    for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i)
      out.push_back(uint16_t(ldns_rr_get_class(ldns_rr_list_rr(list, i))));
  ldns_pkt_free(pkt);
  return out;
}

p2p::Result<p2p::Bytes> ldnsEncode(const Message& m) {
  ldns_pkt* pkt = ldns_pkt_new();
  ldns_pkt_set_id(pkt, m.id);
  ldns_pkt_set_qr(pkt, m.flags & Message::kResponse);
  ldns_pkt_set_aa(pkt, m.flags & Message::kAuthoritative);
  for (const auto& q : m.questions) {
    ldns_rr* rr = ldns_rr_new();
    ldns_rr_set_question(rr, true);
    ldns_rr_set_owner(rr, dname(q.name));
    ldns_rr_set_type(rr, ldns_rr_type(q.type));
    ldns_rr_set_class(rr, ldns_rr_class(q.cls | (q.unicastResponse ? kTopBit : 0)));
    ldns_pkt_push_rr(pkt, LDNS_SECTION_QUESTION, rr);
  }
  for (auto [section, records] : {std::pair{LDNS_SECTION_ANSWER, &m.answers},
                                  {LDNS_SECTION_AUTHORITY, &m.authorities},
                                  {LDNS_SECTION_ADDITIONAL, &m.additionals}}) {
    for (const auto& r : *records) {
      ldns_rr* rr = ldns_rr_new();
      ldns_rr_set_owner(rr, dname(r.name));
      ldns_rr_set_type(rr, ldns_rr_type(r.type));
      ldns_rr_set_class(rr, ldns_rr_class(r.cls | (r.cacheFlush ? kTopBit : 0)));
      ldns_rr_set_ttl(rr, r.ttl);
      pushData(rr, r.data);
      ldns_pkt_push_rr(pkt, section, rr);
    }
  }
  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_status st = ldns_pkt2wire(&wire, pkt, &size);
  // Freed before the status is looked at, so success and failure both release it. The wire buffer
  // is separate memory and is freed on each path below.
  ldns_pkt_free(pkt);
  if (st != LDNS_STATUS_OK) {
    std::free(wire);
    return p2p::fail(std::string("ldns: ") + ldns_get_errorstr_by_id(st));
  }
  p2p::Bytes out(wire, wire + size);
  std::free(wire);
  return out;
}

std::string ldnsClassName(uint16_t cls) {
  // ldns allocates this string for the caller, so it is copied and then freed.
  char* s = ldns_rr_class2str(ldns_rr_class(cls));
  std::string out = s ? s : "?";
  std::free(s);
  return out;
}

std::string ldnsVersion() { return ldns_version(); }

}  // namespace qiv::bench
