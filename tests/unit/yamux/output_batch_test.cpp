// Gathered output lends queued payload in place instead of copying it: the
// batch must give the same bytes as the copying form, and what it lends
// must outlive whatever the stream does before the batch is sent.
#include "session_harness.h"

namespace p2p::yamux::testing {
namespace {

Bytes joined(OutputBatch& b) {
  Bytes out;
  b.appendTo(out);
  return out;
}

TEST(YamuxOutputBatch, LentPayloadOutlivesTheStreamAndMatchesTheCopyingForm) {
  struct Case {
    const char* name;
    size_t firstWrite;  // below 4 KiB: later small writes fill the same chunk
    size_t batchLimit;  // small: the first batch ends inside the chunk
  };
  for (const Case& c : {Case{"small write, then more into its chunk", 3, Session::kDefaultOutputBatch},
                        Case{"large write cut by the batch limit", 100000, 5000}}) {
    SCOPED_TRACE(c.name);
    // Two sessions fed the same calls: one gathers, one copies.
    Link gathering, copying;
    const Bytes first = pattern(c.firstWrite, 1);
    uint32_t id = *gathering.client.session.openStream();
    ASSERT_EQ(*copying.client.session.openStream(), id);
    ASSERT_TRUE(gathering.client.session.write(id, first));
    ASSERT_TRUE(copying.client.session.write(id, first));

    OutputBatch batch;
    gathering.client.session.gatherOutput(batch, c.batchLimit);
    const Bytes want = copying.client.session.pollOutput(c.batchLimit);
    // Before the batch is sent: more writes land in the lent chunk's spare
    // room, then the stream is reset and its buffers dropped.
    ASSERT_TRUE(gathering.client.session.write(id, toBytes("later")));
    ASSERT_TRUE(gathering.client.session.reset(id));
    gathering.client.session.goAway();
    EXPECT_TRUE(sameBytes(want, joined(batch)));
    batch.clear();
    EXPECT_TRUE(batch.empty());
  }
}

TEST(YamuxOutputBatch, SecondGatherAppendsAfterTheFirst) {
  Link gathering, copying;
  for (Link* l : {&gathering, &copying}) {
    uint32_t a = *l->client.session.openStream();
    ASSERT_TRUE(l->client.session.write(a, pattern(70000, 2)));
  }
  OutputBatch batch;
  gathering.client.session.gatherOutput(batch, 30000);
  gathering.client.session.gatherOutput(batch, 30000);
  Bytes want = copying.client.session.pollOutput(30000);
  append(want, copying.client.session.pollOutput(30000));
  EXPECT_TRUE(sameBytes(want, joined(batch)));
  // The pieces, taken one after the other, are the same bytes.
  Bytes pieces;
  for (auto v : batch.views()) append(pieces, v);
  EXPECT_TRUE(sameBytes(want, pieces));
}

}  // namespace
}  // namespace p2p::yamux::testing
