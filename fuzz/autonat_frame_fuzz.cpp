// A peer's bytes on an AutoNAT stream, as the frame reader takes them: the
// same outcome whether they come at once or in pieces (the first byte
// picks the piece size), and never a message past the size limit.
#include <cstddef>
#include <cstdint>

#include "p2p/protocols/autonat/autonat_frame.h"

using namespace p2p;
using namespace p2p::autonat;

namespace {

struct Outcome {
  bool message = false;
  std::string error;
  std::optional<Message> value;
};

Outcome run(BytesView in, size_t piece) {
  FrameReader r;
  Outcome out;
  for (size_t at = 0; at < in.size(); at += piece) {
    auto got = r.feed(in.subspan(at, std::min(piece, in.size() - at)));
    if (!got) {
      out.error = std::string(got.error().id);
      return out;
    }
    if (*got) {
      out.message = true;
      out.value = std::move(**got);
      return out;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t(data[0] % 16) + 1;
  BytesView in(data + 1, size - 1);
  auto whole = run(in, in.empty() ? 1 : in.size());
  auto split = run(in, piece);
  if (whole.message != split.message || whole.error != split.error) __builtin_trap();
  if (whole.value && !(*whole.value == *split.value)) __builtin_trap();
  if (whole.value && encode(*whole.value).size() > kMaxMessageSize) __builtin_trap();
  return 0;
}
