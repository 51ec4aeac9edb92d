// The mDNS message codec against libldns, figures only:
//   1. the decoder's table of malformed packets, plus packets an attacker
//      on the link can send that are within UDP's size, through both
//      decoders: which each refuses, and what each allocates on the way;
//   2. a fuzz corpus (the seeds under fuzz/corpus/mdns_packet_fuzz and any
//      directories named on the command line) through both: where they
//      disagree, and the most either allocates for one input;
//   3. decode and encode time for a typical announcement;
//   4. whether ldns keeps what mDNS puts in the class field (the
//      cache-flush and unicast-response bits), compresses names, and keeps
//      each name's spelling when it does.
// Allocation figures need a build without sanitizers (the release preset);
// times are best-of-batches on this machine, for comparison within a run.
//
//   build/release/bench/mdns_codec_bench [corpus dir ...]
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "malformed_dns_packets.h"
#include "mdns/allocation_counter.h"
#include "mdns/ldns_codec.h"
#include "p2p/discovery/mdns/record_set.h"
#include "p2p/discovery/mdns/responder.h"

namespace qiv::bench {
namespace {

using namespace p2p;
using namespace p2p::mdns;

std::string allocText(const Allocations& a) {
  if (!allocationsCounted()) return "n/a";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%zu / %zu B / %zu B", a.calls, a.bytes, a.peak);
  return buf;
}

// The result is copied out before the scope's destructor stops the counting. Scopes share one set
// of counters, and opening one clears them, so f must not open another.
template <class F>
Allocations allocationsOf(F&& f) {
  AllocationScope scope;
  f();
  return scope.result();
}

// Best time per call over several batches, in nanoseconds.
template <class F>
double nanosPerCall(F&& f) {
  using Clock = std::chrono::steady_clock;
  {  // a call that is slow by itself is timed once
    auto t0 = Clock::now();
    f();
    auto once = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (once > 50e6) return once;
  }
  size_t n = 1;
  for (;;) {  // grow the batch until it takes 20 ms
    auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) f();
    // Doubling stops at the first batch over 20 ms. A call of 1 µs goes from 16384 calls, 16.4 ms,
    // to 32768, 32.8 ms, and stays there. The cap of 2^24 calls ends the search for calls too
    // short to fill 20 ms.
    if (Clock::now() - t0 > std::chrono::milliseconds(20) || n >= (1u << 24)) break;
    n *= 2;
  }
  double best = 1e300;
  // Other work on the machine mostly adds time, so the smallest of the seven averages is taken as
  // nearest the true cost.
  for (int batch = 0; batch < 7; ++batch) {
    auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) f();
    best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(n));
  }
  return best;
}

// Packets past the unit tests' table. The first few stay within the
// bounds that could be set around ldns from outside (9000 bytes, 256
// records); the rest fit in one UDP datagram, so anyone on the link can
// send them.
std::vector<BadCase> morePackets() {
  std::vector<BadCase> cases;
  // The question takes 2 bytes for its pointer, 2 for the type and 2 for the class, so kHeaderEnd
  // + 6 is where the next record's own name begins. The pointer thus aims ahead, while DNS
  // compression refers to earlier names.
  cases.push_back({"question named by a forward pointer",
                   Packet().header(0x8000, 1, 1).pointer(kHeaderEnd + 6).u16(A).u16(1)
                       .name("a.local").u16(A).u16(1).u32(1).u16(4).u32(0).b});
  {
    Packet p;
    // 31 bytes come before the data (header 12, name 9, fixed fields 10), which makes 8999 in all,
    // just within 9000. Each zero byte is the length of an empty string, so 8968 bytes are 8968
    // strings.
    p.header(0x8000, 0, 1).name("a.local").u16(TXT).u16(1).u32(1).u16(8968).raw(Bytes(8968, 0));
    cases.push_back({"TXT of 8968 strings, 9000-byte packet", p.b});
  }
  cases.push_back({"250 names through a 1500-pointer chain", pointerChain(1500, 250)});
  {  // One TXT record of 60,000 empty strings.
    Packet p;
    p.header(0x8000, 0, 1).name("a.local").u16(TXT).u16(1).u32(1).u16(60000).raw(Bytes(60000, 0));
    cases.push_back({"TXT of 60000 strings, 60 KB packet", p.b});
  }
  {  // 5,000 records, each a pointer to one long name.
    Packet p;
    p.header(0x8000, 0, 5000).raw(longName(3)).u16(A).u16(1).u32(1).u16(4).u32(0);
    // Only the first record spells the name; the others spend two bytes on a pointer to it. A
    // decoder that expands them all writes out 5000 × 193 = 965,000 bytes of names.
    for (int i = 1; i < 5000; ++i) p.pointer(kHeaderEnd).u16(A).u16(1).u32(1).u16(4).u32(0);
    cases.push_back({"5000 records naming one 193-byte name", p.b});
  }
  cases.push_back({"3000 names through an 8000-pointer chain", pointerChain(8000, 3000)});
  return cases;
}

// A file that cannot be opened reads as empty, and so counts as a zero-length input.
Bytes readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

std::vector<Bytes> corpus(const std::vector<std::string>& dirs) {
  std::vector<Bytes> out;
  for (const auto& d : dirs) {
    DIR* dir = opendir(d.c_str());
    if (!dir) {
      std::fprintf(stderr, "cannot open %s\n", d.c_str());
      continue;
    }
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') out.push_back(readFile(d + "/" + e->d_name));
    closedir(dir);
  }
  return out;
}

void malformedTable() {
  std::printf("\n1. Malformed packets (allocations: calls / bytes / most held at once)\n");
  std::printf("%-44s %-8s %-40s %-22s %-36s %9s %12s\n", "packet", "ours", "ldns_wire2pkt", "ours alloc",
              "ldns alloc", "ours ns", "ldns ns");
  auto table = badPackets();
  auto more = morePackets();
  table.insert(table.end(), more.begin(), more.end());
  for (const auto& c : table) {
    bool oursOk = false;
    LdnsVerdict lv;
    auto oa = allocationsOf([&] { oursOk = bool(decode(c.packet)); });
    // ldnsDecode also builds its status text inside the scope, so the ldns figure includes that
    // string when it is too long for std::string to hold in place.
    auto la = allocationsOf([&] { lv = ldnsDecode(c.packet); });
    double ons = nanosPerCall([&] { (void)decode(c.packet); });
    double lns = nanosPerCall([&] { ldnsDecode(c.packet); });
    std::printf("%-44s %-8s %-40s %-22s %-36s %9.0f %12.0f\n", c.what, oursOk ? "ACCEPTS" : "refuses",
                (lv.accepted ? std::string("ACCEPTS") : "refuses: " + lv.status).substr(0, 40).c_str(),
                allocText(oa).c_str(), allocText(la).c_str(), ons, lns);
  }
}

void corpusTable(const std::vector<std::string>& dirs) {
  auto inputs = corpus(dirs);
  std::printf("\n2. Corpus of %zu inputs\n", inputs.size());
  size_t both = 0, neither = 0;
  struct Disagreement {
    size_t count = 0;
    Bytes example;  // the shortest input of its kind
  };
  // Grouped by the reason of the side that refused, so one cause with many inputs takes one line:
  // onlyLdns is keyed by our error, onlyOurs by ldns's status.
  std::map<std::string, Disagreement> onlyLdns, onlyOurs;
  auto note = [](Disagreement& d, const Bytes& in) {
    // The first input has to be taken by count, because the empty example it replaces has size 0
    // and no input could be shorter. Of equal lengths the earlier stays.
    if (d.count++ == 0 || in.size() < d.example.size()) d.example = in;
  };
  Allocations worstOurs, worstLdns;
  size_t worstLdnsInput = 0;
  for (const auto& in : inputs) {
    Result<Message> ours = fail("");
    LdnsVerdict lv;
    auto oa = allocationsOf([&] { ours = decode(in); });
    auto la = allocationsOf([&] { lv = ldnsDecode(in); });
    // The worst is picked by total bytes; the calls and peak printed with it belong to that same
    // input and may not be the largest in the corpus.
    if (oa.bytes > worstOurs.bytes) worstOurs = oa;
    if (la.bytes > worstLdns.bytes) worstLdns = la, worstLdnsInput = in.size();
    if (ours && lv.accepted) ++both;
    else if (!ours && !lv.accepted) ++neither;
    else if (lv.accepted) note(onlyLdns[ours.error().message], in);
    else note(onlyOurs[lv.status], in);
  }
  std::printf("  both accept %zu, both refuse %zu\n", both, neither);
  auto show = [](const char* who, const std::string& why, const Disagreement& d) {
    std::printf("  %s (%s): %zu, the shortest of %zu bytes:", who, why.c_str(), d.count, d.example.size());
    // Bytes are printed in pairs, so 12 34 56 shows as 1234 56, and at most 64 of them.
    for (size_t i = 0; i < d.example.size() && i < 64; ++i) std::printf("%s%02x", i % 2 ? "" : " ", d.example[i]);
    std::printf("%s\n", d.example.size() > 64 ? " ..." : "");
  };
  for (const auto& [why, d] : onlyLdns) show("ldns accepts, ours refuses", why, d);
  for (const auto& [why, d] : onlyOurs) show("ours accepts, ldns refuses", why, d);
  std::printf("  most allocated for one input: ours %s, ldns %s (a %zu-byte input)\n", allocText(worstOurs).c_str(),
              allocText(worstLdns).c_str(), worstLdnsInput);
}

// Fixed bytes instead of a fresh key give the same peer in each run, so packet sizes can be
// compared. The largest value the loop adds is 31 × 7 = 217, which fits a byte.
PeerId benchPeer() {
  Bytes mh = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) mh.push_back(uint8_t(i * 7));
  return *PeerId::fromBytes(mh);
}

// One announcement in the forms the later sections need: packet is what the decoders read, message
// what the encoders write, and names and set are what it was made from.
struct Typical {
  InstanceNames names;
  RecordSet set;
  Bytes packet;
  Message message;
};

Typical typicalAnnouncement() {
  std::vector<Multiaddr> addrs;
  for (const char* a : {"/ip4/192.168.1.23/tcp/4001", "/ip4/192.168.1.23/udp/4001/quic-v1", "/ip6/fd00::23/tcp/4001",
                        "/ip6/fd00::23/udp/4001/quic-v1"})
    addrs.push_back(*Multiaddr::parse(a));
  Typical t{InstanceNames::make("_qiv-mainnet._udp.local", "k3v9q0c2m7x1z8w4r6t5y0u2i9o3p7a1s4d6f8g"), {}, {}, {}};
  t.set = *buildRecordSet(benchPeer(), addrs);
  // Only the first packet is kept. The message is decoded from it rather than built from the set,
  // so decoding and encoding are timed on the same content.
  t.packet = announcement(t.names, t.set).front();
  t.message = *decode(t.packet);
  return t;
}

void timings(const Typical& t) {
  std::printf("\n3. A typical announcement (%zu bytes: PTR, SRV, TXT of %zu strings, A, AAAA)\n", t.packet.size(),
              t.set.txt.size());
  // Made once outside the timing, only for the size in the last row; 0 there means ldns failed to
  // encode.
  auto lwire = ldnsEncode(t.message);
  std::printf("%-22s %12s %12s %30s\n", "", "ours", "ldns", "alloc per call (ours | ldns)");
  double od = nanosPerCall([&] { (void)decode(t.packet); });
  double ld = nanosPerCall([&] { (void)ldnsDecode(t.packet); });
  auto oda = allocationsOf([&] { (void)decode(t.packet); });
  auto lda = allocationsOf([&] { (void)ldnsDecode(t.packet); });
  std::printf("%-22s %10.0f ns %10.0f ns   %s | %s\n", "decode", od, ld, allocText(oda).c_str(),
              allocText(lda).c_str());
  double oe = nanosPerCall([&] { (void)encode(t.message); });
  // The ldns figure covers building its packet from our message, writing it, copying the bytes out
  // and freeing, not the writing alone.
  double le = nanosPerCall([&] { (void)ldnsEncode(t.message); });
  auto oea = allocationsOf([&] { (void)encode(t.message); });
  auto lea = allocationsOf([&] { (void)ldnsEncode(t.message); });
  std::printf("%-22s %10.0f ns %10.0f ns   %s | %s\n", "encode (with building)", oe, le, allocText(oea).c_str(),
              allocText(lea).c_str());
  std::printf("%-22s %12zu %12zu\n", "encoded bytes", encode(t.message)->size(), lwire ? lwire->size() : 0);
}

std::string classesText(const std::vector<uint16_t>& classes) {
  std::string s;
  for (auto c : classes) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s0x%04x", s.empty() ? "" : " ", c);
    s += buf;
  }
  return s.empty() ? "(refused)" : s;
}

void representation(const Typical& t) {
  std::printf("\n4. What ldns keeps\n");
  Message query;
  query.questions.push_back(Question{t.names.service, PTR, classIN, true});
  auto qwire = encode(query);
  std::printf("  query with the unicast-response bit: classes as ldns holds them: %s\n",
              classesText(ldnsClasses(*qwire)).c_str());
  std::printf("  ldns's name for class 0x8001: %s\n", ldnsClassName(0x8001).c_str());
  std::printf("  announcement: classes as ldns holds them: %s\n", classesText(ldnsClasses(t.packet)).c_str());

  // The first two names are equal to DNS, which ignores case, but not byte for byte. If a
  // compressor points the second at the first, it reads back as host.local. The third shares only
  // its last label with them.
  Message spelling;
  spelling.answers.push_back(aRecord(nameFromText("host.local"), {10, 0, 0, 1}, 1));
  spelling.answers.push_back(aRecord(nameFromText("Host.Local"), {10, 0, 0, 2}, 1));
  spelling.answers.push_back(aRecord(nameFromText("other.Local"), {10, 0, 0, 3}, 1));
  struct Case {
    const char* what;
    const Message* m;
  };
  for (auto [what, m] : {Case{"announcement", &t.message}, Case{"names differing in case", &spelling},
                         Case{"query (unicast-response bit)", &query}}) {
    auto ours = encode(*m);
    auto theirs = ldnsEncode(*m);
    std::string verdict;
    if (!theirs) verdict = theirs.error().message;
    else if (auto back = decode(*theirs); !back) verdict = "ours cannot read it: " + back.error().message;
    else if (!(*back == *m)) {
      verdict = "reads back different";
      // Only answers are compared one by one, up to the shorter list; a difference elsewhere
      // leaves the bare verdict.
      for (size_t i = 0; i < std::min(back->answers.size(), m->answers.size()); ++i)
        if (!(back->answers[i] == m->answers[i]))
          verdict += " (answer " + std::to_string(i) + " named " + nameText(back->answers[i].name) + ", was " +
                     nameText(m->answers[i].name) + ")";
    } else verdict = "reads back the same";
    std::printf("  ldns encodes %-30s %4zu bytes (ours %4zu, uncompressed %4zu): %s\n", what,
                theirs ? theirs->size() : 0, ours->size(), [&] {
                  size_t full = 12;
                  // A question has no TTL or data length, 4 and 2 bytes, so it is sized as an
                  // empty record minus 6: host.local takes 12 for its name and 4 for type and
                  // class, 16 in all.
                  for (const auto& q : m->questions) full += encodedSize(Record{q.name, 0, 0, false, 0, RawData{}}) - 6;
                  for (const auto* sec : {&m->answers, &m->authorities, &m->additionals})
                    for (const auto& r : *sec) full += encodedSize(r);
                  return full;
                }(), verdict.c_str());
  }
}

}  // namespace
}  // namespace qiv::bench

int main(int argc, char** argv) {
  using namespace qiv::bench;
  std::vector<std::string> dirs = {std::string(QIV_SOURCE_DIR) + "/fuzz/corpus/mdns_packet_fuzz"};
  for (int i = 1; i < argc; ++i) dirs.push_back(argv[i]);
  if (!allocationsCounted()) std::printf("(a sanitizer owns the heap in this build: no allocation figures)\n");
  std::printf("libldns %s\n", ldnsVersion().c_str());
  malformedTable();
  corpusTable(dirs);
  // Built once, so sections 3 and 4 report on the same packet.
  auto t = typicalAnnouncement();
  timings(t);
  representation(t);
  return 0;
}
