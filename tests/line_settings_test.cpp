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

// What a driver that runs exactly the framing asked reports when read back with TCGETS2.
DeviceSettings faithfulReadBack(const LineFraming& framing) {
  termios applied = terminalSettingsFor(framing);
  DeviceSettings running;
  running.controlFlags = applied.c_cflag;
  running.inputFlags = applied.c_iflag;
  running.hasBitRates = true;
  running.inputSpeed = running.outputSpeed = static_cast<uint32_t>(framing.bitsPerSecond);
  return running;
}

TEST(LineSettings, ReadBackNamesWhatTheDeviceRunsInsteadOfWhatWasAsked) {
  constexpr tcflag_t kOther = 0010000;  // BOTHER: the rate stands in c_ospeed alone
  struct Case {
    const char* what;
    PortSettings asked;
    void (*driver)(DeviceSettings&);  // how the device departs from the request
    bool pseudoTerminal;
    const char* message;  // "" when the device runs what was asked
  } cases[] = {
      {"faithful UART", settingsOf(9600, 8, 1, "N"), [](DeviceSettings&) {}, false, ""},
      {"faithful pty", settingsOf(4000000, 7, 2, "O"), [](DeviceSettings&) {}, true, ""},
      {"a UART that kept its old speed", settingsOf(921600, 8, 1, "N"),
       [](DeviceSettings& d) {
         d.controlFlags = (d.controlFlags & ~CBAUD) | B9600;
         d.inputSpeed = d.outputSpeed = 9600;
       },
       false, "the device runs at 9600 bit/s, not 921600"},
      {"a pty that kept its old speed", settingsOf(115200, 8, 1, "N"),
       [](DeviceSettings& d) {
         d.controlFlags = (d.controlFlags & ~CBAUD) | B38400;
         d.inputSpeed = d.outputSpeed = 38400;
       },
       true, "the device runs at 38400 bit/s, not 115200"},
      // A 48 MHz adapter runs 115384 for 115200: within 2 %, so the kernel keeps the code asked.
      {"a rate within 2 % under the code asked", settingsOf(115200, 8, 1, "E"),
       [](DeviceSettings& d) { d.inputSpeed = d.outputSpeed = 115384; }, false, ""},
      {"a UART that clamped to its fastest rate", settingsOf(3000000, 8, 1, "N"),
       [](DeviceSettings& d) {
         d.controlFlags = (d.controlFlags & ~CBAUD) | B2000000;
         d.inputSpeed = d.outputSpeed = 2000000;
       },
       false, "the device runs at 2000000 bit/s, not 3000000"},
      {"the rate asked, stored as a custom one", settingsOf(921600, 8, 1, "E"),
       [](DeviceSettings& d) { d.controlFlags = (d.controlFlags & ~CBAUD) | kOther; }, false, ""},
      {"a custom rate no code covers", settingsOf(2000000, 8, 1, "E"),
       [](DeviceSettings& d) {
         d.controlFlags = (d.controlFlags & ~CBAUD) | kOther;
         d.inputSpeed = d.outputSpeed = 1843200;
       },
       false, "the device runs at 1843200 bit/s, not 2000000"},
      {"the input at another speed", settingsOf(19200, 8, 1, "E"),
       [](DeviceSettings& d) {
         d.controlFlags |= B9600 << 16;
         d.inputSpeed = 9600;
       },
       false, "the device receives at 9600 bit/s, not 19200"},
      {"the input with a code of its own, the one asked", settingsOf(19200, 8, 1, "E"),
       [](DeviceSettings& d) { d.controlFlags |= B19200 << 16; }, false, ""},
      {"no input speed of its own: the output's", settingsOf(19200, 8, 1, "E"),
       [](DeviceSettings& d) { d.inputSpeed = 0; }, false, ""},
      {"no bit rates to read: the speed code counts", settingsOf(460800, 8, 1, "N"),
       [](DeviceSettings& d) { d.hasBitRates = false; }, true, ""},
      {"no bit rates, and a speed dropped to B0", settingsOf(4000000, 8, 1, "N"),
       [](DeviceSettings& d) {
         d.hasBitRates = false;
         d.controlFlags &= ~CBAUD;
       },
       true, "the device runs at 0 bit/s, not 4000000"},
      {"no bit rates, an input speed code of its own", settingsOf(19200, 8, 1, "N"),
       [](DeviceSettings& d) {
         d.hasBitRates = false;
         d.controlFlags |= B9600 << 16;
       },
       false, "the device receives at 9600 bit/s, not 19200"},
      {"a UART without 7-bit characters", settingsOf(9600, 7, 1, "E"),
       [](DeviceSettings& d) { d.controlFlags = (d.controlFlags & ~CSIZE) | CS8; }, false,
       "the device runs 8 data bits, not 7"},
      {"a UART without parity", settingsOf(9600, 8, 1, "E"),
       [](DeviceSettings& d) { d.controlFlags &= ~(PARENB | PARODD); }, false,
       "the device runs parity N, not E"},
      {"a UART without odd parity", settingsOf(9600, 8, 1, "O"),
       [](DeviceSettings& d) { d.controlFlags &= ~PARODD; }, false,
       "the device runs parity E, not O"},
      {"a UART with one stop bit only", settingsOf(9600, 8, 2, "N"),
       [](DeviceSettings& d) { d.controlFlags &= ~CSTOPB; }, false,
       "the device runs 1 stop bit, not 2"},
      {"a UART that added a stop bit", settingsOf(9600, 8, 1, "N"),
       [](DeviceSettings& d) { d.controlFlags |= CSTOPB; }, false,
       "the device runs 2 stop bits, not 1"},
      // A pty drops character size and parity whatever is asked: it has no line to run them on.
      {"a pty, size and parity dropped", settingsOf(9600, 7, 2, "O"),
       [](DeviceSettings& d) {
         d.controlFlags = (d.controlFlags & ~(CSIZE | PARENB | PARODD)) | CS8;
       },
       true, ""},
  };
  for (const Case& c : cases) {
    Result<LineFraming> framing = lineFramingFor(c.asked);
    ASSERT_FALSE(framing.error) << c.what;
    DeviceSettings running = faithfulReadBack(framing.value);
    c.driver(running);
    EXPECT_EQ(checkDeviceRuns(framing.value, running, c.pseudoTerminal).message(), c.message)
        << c.what;
  }
}

TEST(LineSettings, SpeedCodesReadBackAsTheRatesTheyName) {
  struct Case {
    tcflag_t controlFlags;
    SpeedCodes codes;
  } cases[] = {
      {B50 | CS8, {50, 0, true}},
      {B9600 | CS8 | PARENB, {9600, 0, true}},
      {B4000000, {4000000, 0, true}},
      {B0, {0, 0, true}},
      {0010000, {0, 0, true}},  // BOTHER names no rate of its own
      {B19200 | (B9600 << 16), {19200, 9600, false}},
      {B19200 | (0010000 << 16), {19200, 0, false}},
  };
  for (const Case& c : cases) {
    DeviceSettings settings;
    settings.controlFlags = c.controlFlags;
    SpeedCodes codes = speedCodesOf(settings);
    EXPECT_EQ(codes.outputRate, c.codes.outputRate) << std::oct << c.controlFlags;
    EXPECT_EQ(codes.inputRate, c.codes.inputRate) << std::oct << c.controlFlags;
    EXPECT_EQ(codes.inputFollowsOutput, c.codes.inputFollowsOutput) << std::oct << c.controlFlags;
  }
}

TEST(LineSettings, PseudoTerminalsAreKnownByTheirDeviceMajor) {
  for (unsigned major : {2u, 3u, 128u, 135u, 136u, 143u}) {
    EXPECT_TRUE(isPseudoTerminalMajor(major)) << major;
  }
  // 4 ttyS, 5 tty/console, 166 ttyACM, 188 ttyUSB, 204 ttyAMA and other low-density UARTs.
  for (unsigned major : {0u, 1u, 4u, 5u, 127u, 144u, 166u, 188u, 204u}) {
    EXPECT_FALSE(isPseudoTerminalMajor(major)) << major;
  }
}

}  // namespace
