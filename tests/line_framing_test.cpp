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
      {0, 1042, 166688},       // a UART's FIFO (64 characters) may still be sending
      {8, 1042, 175024},       // a frame at 9600 8N1, 8.3 ms, and the FIFO, and 100 ms
      {256, 36667, 11833440},  // 256 bytes at 300 8E1: 9.4 s on the line
      {4096, 3, 112480},       // 4000000 bit/s
  };
  for (const Case& c : cases) {
    EXPECT_EQ(drainTimeFor(c.queued, microseconds(c.perCharacter)).count(), c.microseconds)
        << c.queued << " at " << c.perCharacter;
  }
}

}  // namespace
