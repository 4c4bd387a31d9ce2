// The time characters take on the line, and the bound of the wait for them to leave.
#include "serial/line_framing.h"

#include <gtest/gtest.h>

namespace {

TEST(LineFraming, CharacterTimeCountsEveryBitOnTheLine) {
  struct Case {
    int baud, dataBits, stopBits;
    char parity;
    long long microseconds;
  } cases[] = {
      {9600, 8, 1, 'N', 1042},  // 10 bits
      {9600, 8, 1, 'E', 1146},  // 11 bits
      {9600, 8, 2, 'O', 1250},  // 12 bits
      {19200, 7, 1, 'N', 469},  // 9 bits
      {4000000, 8, 1, 'E', 3},  // rounded up, never 0
  };
  for (const Case& c : cases) {
    LineFraming framing{
        .baud = c.baud, .dataBits = c.dataBits, .stopBits = c.stopBits, .parity = c.parity};
    EXPECT_EQ(characterTime(framing).count(), c.microseconds) << c.baud << c.parity;
  }
}

TEST(LineFraming, TheWaitForBytesToLeaveCoversTheirTimeOnTheLineAndAFifo) {
  using std::chrono::microseconds;
  struct Case {
    size_t queued;
    long long perCharacter, microseconds;
  } cases[] = {
      {0, 1042, 64 * 1042 + 100000},        // a UART's FIFO may still be sending
      {8, 1042, 72 * 1042 + 100000},        // a frame at 9600 8N1
      {256, 36667, 320 * 36667 + 100000},   // 256 bytes at 300 8E1: 9.4 s on the line
      {4096, 3, (4096 + 64) * 3 + 100000},  // 4000000 bit/s
  };
  for (const Case& c : cases) {
    EXPECT_EQ(drainTimeFor(c.queued, microseconds(c.perCharacter)).count(), c.microseconds)
        << c.queued << " at " << c.perCharacter;
  }
}

}  // namespace
