/*
 * Checks how port settings become a line framing and how long characters then take. lineFramingFor
 * yields either an error naming one refused value or a framing; characterTime turns that framing
 * into microseconds per character, and drainTimeFor scales such a time by the bytes still queued.
 * The check of device majors stands apart and works on plain numbers. EXPECT checks let the later
 * rows of a table run after a mismatch.
 */
#include "serial/line_settings.h"

#include <gtest/gtest.h>

namespace {

PortSettings settingsOf(int32_t baud, int32_t dataBits, int32_t stopBits, std::string parity) {
  PortSettings settings;
  settings.Address = "/dev/null";
  settings.BaudRate = baud;
  settings.DataBits = dataBits;
  settings.StopBits = stopBits;
  settings.Parity = std::move(parity);
  return settings;
}

// Rows with several bad values pin the order: baud rate, character size, stop bits, parity. For
// 9600, 9, 3, "x" only the size is reported.
TEST(LineSettings, TheFirstUnsupportedValueIsNamedInCheckingOrder) {
  struct Case {
    PortSettings settings;
    const char* message;
  } cases[] = {
      {settingsOf(14400, 9, 3, "x"), "serial: unsupported baud rate 14400"},
      {settingsOf(28800, 8, 1, "N"), "serial: unsupported baud rate 28800"},
      {settingsOf(-9600, 8, 1, "N"), "serial: unsupported baud rate -9600"},
      {settingsOf(9600, 9, 3, "x"), "serial: unsupported character size 9"},
      {settingsOf(9600, 4, 1, "N"), "serial: unsupported character size 4"},
      {settingsOf(9600, -8, 1, "N"), "serial: unsupported character size -8"},
      {settingsOf(9600, 8, 3, "x"), "serial: unsupported stop bits 3"},
      {settingsOf(9600, 8, -1, "N"), "serial: unsupported stop bits -1"},
      {settingsOf(9600, 8, 1, "e"), "serial: unsupported parity e"},
      {settingsOf(9600, 8, 1, "NONE"), "serial: unsupported parity NONE"},
      {settingsOf(9600, 8, 1, " N"), "serial: unsupported parity  N"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lineFramingFor(c.settings).error.message(), c.message);
  }
  // Nothing said: 19200 bit/s.
  Result<LineFraming> framing = lineFramingFor(settingsOf(0, 0, 0, ""));
  // A zero baud rate counts as unset, while -9600 above is refused.
  EXPECT_EQ(framing.value.bitsPerSecond, 19200);
}

// The start bit counts too, and parity adds one unless it is N: 9600 8E1 is 1 + 8 + 1 + 1 = 11
// bits, 1145.8 us, rounded up to 1146.
TEST(LineSettings, CharacterTimeCountsEveryBitOnTheLine) {
  struct Case {
    int32_t baud, dataBits, stopBits;
    const char* parity;
    long long microseconds;
  } cases[] = {
      {9600, 8, 1, "N", 1042},  // 10 bits
      {9600, 8, 1, "E", 1146},  // 11 bits
      {9600, 8, 2, "O", 1250},  // 12 bits
      {19200, 7, 1, "N", 469},  // 9 bits
      {4000000, 8, 1, "E", 3},  // rounded up, never 0
  };
  for (const Case& c : cases) {
    Result<LineFraming> framing =
        lineFramingFor(settingsOf(c.baud, c.dataBits, c.stopBits, c.parity));
    EXPECT_EQ(characterTime(framing.value).count(), c.microseconds) << c.baud << c.parity;
  }
}

TEST(LineSettings, PseudoTerminalsAreKnownByTheirDeviceMajor) {
  for (unsigned major : {2u, 3u, 128u, 135u, 136u, 143u}) {
    EXPECT_TRUE(isPseudoTerminalMajor(major)) << major;
  }
  // 4 ttyS, 5 tty/console, 166 ttyACM, 188 ttyUSB, 204 ttyAMA and other low-density UARTs.
  for (unsigned major : {0u, 1u, 4u, 5u, 127u, 144u, 166u, 188u, 204u}) {
    // 127 and 144 border the block from 128 to 143, so a bound off by one fails here.
    EXPECT_FALSE(isPseudoTerminalMajor(major)) << major;
  }
}

TEST(LineSettings, TheWaitForBytesToLeaveCoversTheirTimeOnTheLineAndAFifo) {
  using std::chrono::microseconds;
  // The wait is (queued + 64) characters plus 100 ms: 8 queued at 1042 us give 75024 + 100000 =
  // 175024 us.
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
