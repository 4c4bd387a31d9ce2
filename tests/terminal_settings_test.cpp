// The kernel's terms for a framing, without a device: the speed table, the settings built, and
// the judgement of what a device reports back. The expected flags are the kernel's own constants.
#include "serial/terminal_settings.h"

#include "serial/port_settings.h"

#include <asm/termbits.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <vector>

namespace {

LineFraming framingOf(int32_t baud, int32_t dataBits, int32_t stopBits, const char* parity) {
  Result<LineFraming> framing = framingFor({"", baud, dataBits, stopBits, parity});
  EXPECT_FALSE(framing.error) << framing.error.message();
  return framing.value;
}

// Every rate up to beyond the fastest code: exactly 30 have a code, each a code of its own that
// names that rate again; the rest have none.
TEST(SpeedTable, EveryRateWithACodeComesBackFromItAndNoOtherHasOne) {
  std::set<uint32_t> codes;
  std::vector<int64_t> rates;
  for (int64_t rate = -1; rate <= 4100000; ++rate) {
    uint32_t code = speedCodeFor(rate);
    if (code == B0) continue;
    rates.push_back(rate);
    EXPECT_TRUE(kernelNamesBaud(rate)) << rate;
    codes.insert(code);
    EXPECT_EQ(baudNamedBy(code), rate) << "rate " << rate << " code 0" << std::oct << code;
    EXPECT_EQ(code & ~CBAUD, 0u) << "rate " << rate << " has a code outside CBAUD";
  }
  EXPECT_EQ(rates.size(), 30u);
  EXPECT_EQ(codes.size(), rates.size()) << "no two rates share a code";
  EXPECT_EQ(rates.front(), 50);
  EXPECT_EQ(rates.back(), 4000000);
  for (int64_t refused : {0LL, 14400LL, 28800LL, 19201LL, 4000001LL, -9600LL, 1LL << 32}) {
    EXPECT_EQ(speedCodeFor(refused), B0) << refused;
    EXPECT_FALSE(kernelNamesBaud(refused)) << refused;
  }
  for (uint32_t noRate : {uint32_t{B0}, uint32_t{BOTHER}, uint32_t{CBAUDEX}}) {
    EXPECT_EQ(baudNamedBy(noRate), 0u) << std::oct << noRate;
  }
}

TEST(TerminalSettingsFor, TheFramingBecomesExactlyTheseFlagsAndSpeeds) {
  struct Case {
    int32_t baud, dataBits, stopBits;
    const char* parity;
    tcflag_t cflag;
    tcflag_t iflag;
  } cases[] = {
      // Nothing said: 19200 bit/s, 8 data bits, even parity, one stop bit.
      {0, 0, 0, "", B19200 | CS8 | PARENB | CREAD | CLOCAL, INPCK},
      {9600, 8, 1, "N", B9600 | CS8 | CREAD | CLOCAL, 0},
      {50, 8, 1, "E", B50 | CS8 | PARENB | CREAD | CLOCAL, INPCK},
      {115200, 8, 1, "O", B115200 | CS8 | PARENB | PARODD | CREAD | CLOCAL, INPCK},
      {4000000, 8, 2, "N", B4000000 | CS8 | CSTOPB | CREAD | CLOCAL, 0},
      {300, 7, 2, "O", B300 | CS7 | CSTOPB | PARENB | PARODD | CREAD | CLOCAL, INPCK},
      {9600, 6, 0, "N", B9600 | CS6 | CREAD | CLOCAL, 0},
      {9600, 5, 1, "E", B9600 | CS5 | PARENB | CREAD | CLOCAL, INPCK},
  };
  for (const Case& c : cases) {
    LineFraming framing = framingOf(c.baud, c.dataBits, c.stopBits, c.parity);
    TerminalSettings settings = terminalSettingsFor(framing);
    std::string what = std::to_string(c.baud) + " " + std::to_string(c.dataBits) + c.parity +
                       std::to_string(c.stopBits);
    EXPECT_EQ(settings.controlFlags, c.cflag) << what << ": no input code, so it follows";
    EXPECT_EQ(settings.inputFlags, c.iflag) << what;
    EXPECT_EQ(settings.outputFlags, 0u) << what;
    EXPECT_EQ(settings.localFlags, 0u) << what;
    EXPECT_EQ(settings.lineDiscipline, 0) << what;
    for (uint8_t character : settings.controlCharacters) {
      EXPECT_EQ(character, 0) << what << ": VMIN and VTIME included";
    }
    EXPECT_TRUE(settings.hasBauds);
    EXPECT_EQ(settings.outputBaud, static_cast<uint32_t>(framing.baud)) << what;
    EXPECT_EQ(settings.inputBaud, static_cast<uint32_t>(framing.baud)) << what;
  }
}

TEST(CheckDeviceRuns, NamesWhatTheDeviceRunsInsteadOfWhatWasAsked) {
  auto runsCustom = [](uint32_t rate) {
    return [rate](TerminalSettings& d) {
      d.controlFlags = (d.controlFlags & ~CBAUD) | BOTHER;
      d.inputBaud = d.outputBaud = rate;
    };
  };
  struct Case {
    const char* what;
    LineFraming asked;
    std::function<void(TerminalSettings&)> driver;  // how the device departs from the request
    bool pseudoTerminal;
    const char* message;  // "" when the device runs what was asked
  } cases[] = {
      {"faithful UART", framingOf(9600, 8, 1, "N"), [](TerminalSettings&) {}, false, ""},
      {"faithful pty", framingOf(4000000, 7, 2, "O"), [](TerminalSettings&) {}, true, ""},
      {"a UART that kept its old speed", framingOf(921600, 8, 1, "N"),
       [](TerminalSettings& d) {
         d.controlFlags = (d.controlFlags & ~CBAUD) | B9600;
         d.inputBaud = d.outputBaud = 9600;
       },
       false, "the device runs at 9600 bit/s, not 921600"},
      {"a pty that kept its old speed", framingOf(115200, 8, 1, "N"),
       [](TerminalSettings& d) {
         d.controlFlags = (d.controlFlags & ~CBAUD) | B38400;
         d.inputBaud = d.outputBaud = 38400;
       },
       true, "the device runs at 38400 bit/s, not 115200"},
      // A 48 MHz adapter runs 115384 for 115200: within 2 %, so the kernel keeps the code asked.
      {"a rate within 2 % under the code asked", framingOf(115200, 8, 1, "E"),
       [](TerminalSettings& d) { d.inputBaud = d.outputBaud = 115384; }, false, ""},
      {"a UART that clamped to its fastest rate", framingOf(3000000, 8, 1, "N"),
       [](TerminalSettings& d) {
         d.controlFlags = (d.controlFlags & ~CBAUD) | B2000000;
         d.inputBaud = d.outputBaud = 2000000;
       },
       false, "the device runs at 2000000 bit/s, not 3000000"},
      {"the rate asked, stored as a custom one", framingOf(921600, 8, 1, "E"), runsCustom(921600),
       false, ""},
      {"a custom rate no code covers", framingOf(2000000, 8, 1, "E"), runsCustom(1843200), false,
       "the device runs at 1843200 bit/s, not 2000000"},
      // The kernel keeps a code only within rate/50 of the rate run, rounded down: an i.MX UART
      // asked for 50 runs 49.9998 and stores BOTHER 49, which is within 2 % of 50.
      {"i.MX at 50: BOTHER 49", framingOf(50, 8, 1, "N"), runsCustom(49), false, ""},
      {"BOTHER 51 for 50", framingOf(50, 8, 1, "N"), runsCustom(51), false, ""},
      {"BOTHER 48 for 50: 4 % off", framingOf(50, 8, 1, "N"), runsCustom(48), false,
       "the device runs at 48 bit/s, not 50"},
      {"BOTHER exactly 2 % under 921600", framingOf(921600, 8, 1, "N"), runsCustom(903168), false,
       ""},
      {"BOTHER just beyond 2 % under 921600", framingOf(921600, 8, 1, "N"), runsCustom(903167),
       false, "the device runs at 903167 bit/s, not 921600"},
      {"BOTHER exactly 2 % over 300", framingOf(300, 8, 1, "N"), runsCustom(306), false, ""},
      {"BOTHER just beyond 2 % over 300", framingOf(300, 8, 1, "N"), runsCustom(307), false,
       "the device runs at 307 bit/s, not 300"},
      {"the input at another speed", framingOf(19200, 8, 1, "E"),
       [](TerminalSettings& d) {
         d.controlFlags |= B9600 << IBSHIFT;
         d.inputBaud = 9600;
       },
       false, "the device receives at 9600 bit/s, not 19200"},
      {"the input as a custom rate within 2 %", framingOf(19200, 8, 1, "E"),
       [](TerminalSettings& d) {
         d.controlFlags |= BOTHER << IBSHIFT;
         d.inputBaud = 19231;
       },
       false, ""},
      {"the input with a code of its own, the one asked", framingOf(19200, 8, 1, "E"),
       [](TerminalSettings& d) { d.controlFlags |= B19200 << IBSHIFT; }, false, ""},
      {"no input speed of its own: the output's", framingOf(19200, 8, 1, "E"),
       [](TerminalSettings& d) { d.inputBaud = 0; }, false, ""},
      {"no bit rates to read: the speed code counts", framingOf(460800, 8, 1, "N"),
       [](TerminalSettings& d) { d.hasBauds = false; }, true, ""},
      {"no bit rates, and a speed dropped to B0", framingOf(4000000, 8, 1, "N"),
       [](TerminalSettings& d) {
         d.hasBauds = false;
         d.controlFlags &= ~CBAUD;
       },
       true, "the device runs at 0 bit/s, not 4000000"},
      {"no bit rates, a custom code cannot be judged", framingOf(50, 8, 1, "N"),
       [](TerminalSettings& d) {
         d.hasBauds = false;
         d.controlFlags = (d.controlFlags & ~CBAUD) | BOTHER;
       },
       false, "the device runs at 0 bit/s, not 50"},
      {"no bit rates, an input speed code of its own", framingOf(19200, 8, 1, "N"),
       [](TerminalSettings& d) {
         d.hasBauds = false;
         d.controlFlags |= B9600 << IBSHIFT;
       },
       false, "the device receives at 9600 bit/s, not 19200"},
      {"a UART without 7-bit characters", framingOf(9600, 7, 1, "E"),
       [](TerminalSettings& d) { d.controlFlags = (d.controlFlags & ~CSIZE) | CS8; }, false,
       "the device runs 8 data bits, not 7"},
      {"a UART without parity", framingOf(9600, 8, 1, "E"),
       [](TerminalSettings& d) { d.controlFlags &= ~(PARENB | PARODD); }, false,
       "the device runs parity N, not E"},
      {"a UART without odd parity", framingOf(9600, 8, 1, "O"),
       [](TerminalSettings& d) { d.controlFlags &= ~PARODD; }, false,
       "the device runs parity E, not O"},
      {"a UART with one stop bit only", framingOf(9600, 8, 2, "N"),
       [](TerminalSettings& d) { d.controlFlags &= ~CSTOPB; }, false,
       "the device runs 1 stop bit, not 2"},
      {"a UART that added a stop bit", framingOf(9600, 8, 1, "N"),
       [](TerminalSettings& d) { d.controlFlags |= CSTOPB; }, false,
       "the device runs 2 stop bits, not 1"},
      // A pty drops character size and parity whatever is asked: it has no line to run them on.
      {"a pty, size and parity dropped", framingOf(9600, 7, 2, "O"),
       [](TerminalSettings& d) {
         d.controlFlags = (d.controlFlags & ~(CSIZE | PARENB | PARODD)) | CS8;
       },
       true, ""},
  };
  for (const Case& c : cases) {
    // A faithful driver reads back with TCGETS2 what it was given.
    TerminalSettings running = terminalSettingsFor(c.asked);
    c.driver(running);
    EXPECT_EQ(checkDeviceRuns(c.asked, running, c.pseudoTerminal).message(), c.message) << c.what;
  }
}

// The ch341 driver's own rule (48 MHz over its prescalers and divisor, at most 3000000 bit/s)
// puts four rates more than 2 % off while the kernel keeps the rate asked; every other named rate
// runs within 0.8 %. ftdi_sio's divisor (3 MHz in eighths, 14 bits whole, not clamped) spills over
// below 183 bit/s on every FTDI chip; its 1.25 for 2500000 runs 2400000 on the chips of a 3 MHz
// clock (an FT232R: bcdDevice 6.00), not on the high-speed ones (an FT232H: 9.00). The rates the
// chips run are worked by hand from the drivers' rules (Linux 6.1): 3 MHz / 10848.125 = 277 for 50,
// say. Other drivers are judged by what they read back.
TEST(CheckDriverRuns, RefusesTheSpeedsAKnownDriverGivesItsChipOtherwise) {
  constexpr uint16_t kFt232r = 0x0600, kFt232h = 0x0900;
  struct Case {
    const char* driver;
    uint16_t release;
    int32_t baud;
    const char* message;  // "" when the chip runs the rate asked, as far as is known
  } cases[] = {
      {"ch341-uart", 0x0264, 1152000, "the device runs at 1200000 bit/s, not 1152000"},
      {"ch341-uart", 0x0264, 2500000, "the device runs at 2000000 bit/s, not 2500000"},
      {"ch341-uart", 0x0264, 3500000, "the device runs at 3000000 bit/s, not 3500000"},
      {"ch341-uart", 0x0254, 4000000, "the device runs at 3000000 bit/s, not 4000000"},
      {"ch341-uart", 0x0264, 50, ""},
      {"ch341-uart", 0x0264, 9600, ""},
      {"ch341-uart", 0x0264, 115200, ""},
      {"ch341-uart", 0x0264, 576000, ""},  // runs 571429, 0.8 % under
      {"ch341-uart", 0x0264, 1000000, ""},
      {"ch341-uart", 0x0264, 1500000, ""},
      {"ch341-uart", 0x0264, 2000000, ""},
      {"ch341-uart", 0x0264, 3000000, ""},
      {"ftdi_sio", kFt232r, 50, "the device runs at 277 bit/s, not 50"},
      {"ftdi_sio", kFt232r, 75, "the device runs at 415 bit/s, not 75"},
      {"ftdi_sio", kFt232h, 110, "the device runs at 276 bit/s, not 110"},
      {"ftdi_sio", kFt232h, 134, "the device runs at 500 bit/s, not 134"},
      {"ftdi_sio", kFt232r, 150, "the device runs at 830 bit/s, not 150"},
      {"ftdi_sio", kFt232r, 2500000, "the device runs at 2400000 bit/s, not 2500000"},
      {"ftdi_sio", kFt232h, 2500000, ""},
      {"ftdi_sio", 0, 2500000, ""},  // no release: not one of the chips known to run it otherwise
      {"ftdi_sio", kFt232r, 200, ""},
      {"ftdi_sio", kFt232r, 1152000, ""},
      // Other drivers, and a pty, which has none.
      {"cp210x", 0x0100, 4000000, ""},
      {"pl2303", 0x0300, 3500000, ""},
      {"", 0, 2500000, ""},
      // Only the whole name: the USB interface's driver is "ch341", the tty's is "ch341-uart".
      {"ch341", 0x0264, 1152000, ""},
      {"ch341-uart0", 0x0264, 1152000, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkDriverRuns(c.driver, c.release, framingOf(c.baud, 8, 1, "N")).message(),
              c.message)
        << c.driver << " " << std::hex << c.release << std::dec << " at " << c.baud;
  }
  struct Chip {
    const char* driver;
    uint16_t release;
    int refused;
  } chips[] = {{"ch341-uart", 0x0264, 4}, {"ftdi_sio", kFt232r, 6}, {"ftdi_sio", kFt232h, 5}};
  for (const Chip& chip : chips) {
    int refused = 0;
    for (int32_t rate = 50; rate <= 4000000; ++rate) {
      if (kernelNamesBaud(rate) &&
          checkDriverRuns(chip.driver, chip.release, framingOf(rate, 8, 1, "N"))) {
        ++refused;
      }
    }
    EXPECT_EQ(refused, chip.refused) << chip.driver << " " << std::hex << chip.release
                                     << ": no named rate is refused beyond those above";
  }
}

}  // namespace
