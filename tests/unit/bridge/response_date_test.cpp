// The Date field's text, asked for in an order that revisits seconds:
// every answer is the text of the time asked for, not of an earlier one.
#include <gtest/gtest.h>

#include "qivpeer/bridge/response_wire.h"

namespace qiv::bridge {
namespace {

TEST(ResponseDate, EachTimeGetsItsOwnSecondsText) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  using std::chrono::system_clock;
  struct Case {
    system_clock::duration sinceEpoch;
    const char* text;
  } cases[] = {
      {seconds(784111777), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {seconds(784111777) + milliseconds(999), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {seconds(784111778), "Sun, 06 Nov 1994 08:49:38 GMT"},
      {seconds(784111777), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {seconds(0), "Thu, 01 Jan 1970 00:00:00 GMT"},
      {seconds(-1), "Wed, 31 Dec 1969 23:59:59 GMT"},
      {seconds(0), "Thu, 01 Jan 1970 00:00:00 GMT"},
      {seconds(951782400), "Tue, 29 Feb 2000 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(httpDate(system_clock::time_point(c.sinceEpoch)), c.text);
  }
}

}  // namespace
}  // namespace qiv::bridge
