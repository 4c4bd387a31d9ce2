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

TEST(LineSettings, EverySupportedSpeedMapsToItsCode) {
  struct Case {
    int32_t baud;
    speed_t code;
  } cases[] = {
      {0, B19200},         {50, B50},           {75, B75},           {110, B110},
      {134, B134},         {150, B150},         {200, B200},         {300, B300},
      {600, B600},         {1200, B1200},       {1800, B1800},       {2400, B2400},
      {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
      {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
      {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000},
      {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
      {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  };
  for (const Case& c : cases) {
    Result<LineFraming> framing = lineFramingFor(settingsOf(c.baud, 8, 1, "N"));
    ASSERT_FALSE(framing.error) << c.baud;
    termios settings = terminalSettingsFor(framing.value);
    EXPECT_EQ(cfgetispeed(&settings), c.code) << c.baud;
    EXPECT_EQ(cfgetospeed(&settings), c.code) << c.baud;
    EXPECT_EQ(settings.c_cflag & CBAUD, c.code) << c.baud;
  }
}

TEST(LineSettings, FramingBecomesExactlyTheseFlags) {
  struct Case {
    int32_t dataBits, stopBits;
    const char* parity;
    tcflag_t cflag;  // without the speed
    tcflag_t iflag;
  } cases[] = {
      // Nothing said: 8 data bits, even parity, one stop bit.
      {0, 0, "", CS8 | PARENB | CREAD | CLOCAL, INPCK},
      {8, 1, "N", CS8 | CREAD | CLOCAL, 0},
      {8, 1, "E", CS8 | PARENB | CREAD | CLOCAL, INPCK},
      {8, 1, "O", CS8 | PARENB | PARODD | CREAD | CLOCAL, INPCK},
      {8, 2, "N", CS8 | CSTOPB | CREAD | CLOCAL, 0},
      {7, 2, "O", CS7 | CSTOPB | PARENB | PARODD | CREAD | CLOCAL, INPCK},
      {6, 0, "N", CS6 | CREAD | CLOCAL, 0},
      {5, 1, "E", CS5 | PARENB | CREAD | CLOCAL, INPCK},
  };
  for (const Case& c : cases) {
    Result<LineFraming> framing =
        lineFramingFor(settingsOf(9600, c.dataBits, c.stopBits, c.parity));
    ASSERT_FALSE(framing.error) << c.dataBits << c.parity << c.stopBits;
    termios settings = terminalSettingsFor(framing.value);
    EXPECT_EQ(settings.c_cflag & ~CBAUD, c.cflag) << c.dataBits << c.parity << c.stopBits;
    EXPECT_EQ(settings.c_iflag, c.iflag) << c.dataBits << c.parity << c.stopBits;
    EXPECT_EQ(settings.c_oflag, 0u);
    EXPECT_EQ(settings.c_lflag, 0u);
    for (cc_t character : settings.c_cc) EXPECT_EQ(character, 0) << "VMIN and VTIME included";
  }
}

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
}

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

}  // namespace
