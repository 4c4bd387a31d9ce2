/*
 * Checks framingFor, which turns port settings into a line framing or an error that names the
 * first value it refuses. No port is opened: the device path only fills the Address field.
 */
#include "serial/port_settings.h"

#include <gtest/gtest.h>

namespace {

TEST(PortSettings, TheFirstUnsupportedValueIsNamedInCheckingOrder) {
  struct Case {
    int32_t baud, dataBits, stopBits;
    const char* parity;
    const char* message;
  } cases[] = {
      {14400, 9, 3, "x", "serial: unsupported baud rate 14400"},
      {28800, 8, 1, "N", "serial: unsupported baud rate 28800"},
      {-9600, 8, 1, "N", "serial: unsupported baud rate -9600"},
      {9600, 9, 3, "x", "serial: unsupported character size 9"},
      {9600, 4, 1, "N", "serial: unsupported character size 4"},
      {9600, -8, 1, "N", "serial: unsupported character size -8"},
      {9600, 8, 3, "x", "serial: unsupported stop bits 3"},
      {9600, 8, -1, "N", "serial: unsupported stop bits -1"},
      {9600, 8, 1, "e", "serial: unsupported parity e"},
      {9600, 8, 1, "NONE", "serial: unsupported parity NONE"},
      {9600, 8, 1, " N", "serial: unsupported parity  N"},
  };
  // Parity is matched exactly, so a lower-case "e" or a leading blank is refused and quoted back
  // unchanged.
  for (const Case& c : cases) {
    PortSettings settings{"/dev/ttyS1", c.baud, c.dataBits, c.stopBits, c.parity};
    EXPECT_EQ(framingFor(settings).error.message(), c.message);
  }
}

TEST(PortSettings, NothingSaidIsTheModbusDefault19200Even) {
  // Only Address is set, so the other fields keep their initial values, and framingFor must accept
  // those.
  Result<LineFraming> framing = framingFor(PortSettings{.Address = "/dev/ttyS1"});
  // Stops the test on an error, as the value is only meaningful without one.
  ASSERT_FALSE(framing.error);
  EXPECT_EQ(framing.value.baud, 19200);
  EXPECT_EQ(framing.value.dataBits, 8);
  EXPECT_EQ(framing.value.stopBits, 1);
  EXPECT_EQ(framing.value.parity, 'E');
}

}  // namespace
