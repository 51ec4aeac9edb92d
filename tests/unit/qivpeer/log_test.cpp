#include "qivpeer/log.h"

#include <gtest/gtest.h>

TEST(Log, LineFormat) {
  qiv::LocalTime t{2025, 1, 31, 17, 5, 9};
  EXPECT_EQ(qiv::formatLogLine(t, "hello"), "2025/01/31 17:05:09 hello\n");
  EXPECT_EQ(qiv::formatLogLine(t, "ends in newline\n"), "2025/01/31 17:05:09 ends in newline\n");
  EXPECT_EQ(qiv::formatLogLine({999, 12, 1, 0, 0, 0}, ""), "0999/12/01 00:00:00 \n");
}
