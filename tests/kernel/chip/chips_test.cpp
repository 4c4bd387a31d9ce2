// The chips' answers to their drivers' requests, and the line they decode from them. Each
// request here is the one the Linux 6.1 driver sends for the setting named (worked through its
// encoder by hand), so a decoder that drifts from the driver fails here before any guest boots.
extern "C" {
#include "chips.h"
#include "modbus_device.h"
}

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Request {
  uint8_t requestType, request;
  uint16_t value, index;
  std::vector<uint8_t> data;  // an OUT request's data stage
};

// Sends the requests in order, each expected to be taken; the line the chip then runs.
std::string lineAfter(ChipKind kind, const std::vector<Request>& requests) {
  Chip chip;
  chipInit(&chip, kind);
  for (const Request& r : requests) {
    ChipSetup setup{r.requestType, r.request, r.value, r.index,
                    static_cast<uint16_t>(r.data.size())};
    uint8_t answer[64];
    EXPECT_EQ(chipControl(&chip, &setup, r.data.data(), answer), 0);
  }
  char text[64];
  chipLineText(&chip.line, text, sizeof text);
  return text;
}

// What an IN request gets: the answer's bytes, or "stall".
std::string answerTo(ChipKind kind, uint8_t requestType, uint8_t request, uint16_t value,
                     uint16_t length, uint16_t index = 0) {
  Chip chip;
  chipInit(&chip, kind);
  ChipSetup setup{requestType, request, value, index, length};
  uint8_t answer[64];
  int size = chipControl(&chip, &setup, nullptr, answer);
  if (size < 0) return "stall";
  std::string hex;
  for (int i = 0; i < size; ++i) hex += std::to_string(answer[i]) + (i + 1 < size ? " " : "");
  return hex;
}

constexpr uint16_t kCh341Divisor = 0x1312, kCh341Lcr = 0x2518;

TEST(Chips, DecodeTheLineTheirDriversGive) {
  struct Case {
    const char* what;
    ChipKind kind;
    std::vector<Request> requests;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"a chip as it comes up", CHIP_CP2102, {}, "9600 8 N 1"},
      {"ch341 9600: prescaler 2, divisor 78",
       CHIP_CH340,
       {{0x40, 0x9a, kCh341Divisor, 0xb282, {}}},
       "9615 8 N 1"},
      // The driver asks 1152000 and gets the chip's nearest, which it does not tell the kernel.
      {"ch341 1152000: prescaler 3, divisor 5",
       CHIP_CH340,
       {{0x40, 0x9a, kCh341Divisor, 0xfb83, {}}},
       "1200000 8 N 1"},
      {"ch341 7E2", CHIP_CH340, {{0x40, 0x9a, kCh341Lcr, 0x00de, {}}}, "9615 7 E 2"},
      {"ch341 8O1", CHIP_CH340, {{0x40, 0x9a, kCh341Lcr, 0x00cb, {}}}, "9615 8 O 1"},
      {"ch341 mark parity", CHIP_CH340, {{0x40, 0x9a, kCh341Lcr, 0x00eb, {}}}, "9615 8 M 1"},
      {"an old ch341 keeps 8N1 whatever its line control",
       CHIP_CH340_OLD,
       {{0x40, 0x9a, kCh341Lcr, 0x00de, {}}},
       "9615 8 N 1"},
      {"cp210x rate and 7E2",
       CHIP_CP2102,
       {{0x41, 0x1e, 0, 0, {0x00, 0xc2, 0x01, 0x00}}, {0x41, 0x03, 0x0722, 0, {}}},
       "115200 7 E 2"},
      {"cp210x 5 data bits, 1.5 stop bits, space",
       CHIP_CP2102_CLONE,
       {{0x41, 0x03, 0x0541, 0, {}}},
       "9600 5 S 1.5"},
      {"pl2303 9600 8E1, direct",
       CHIP_PL2303_TA,
       {{0x21, 0x20, 0, 0, {0x80, 0x25, 0, 0, 0, 2, 8}}},
       "9600 8 E 1"},
      {"pl2303 1152000 by divisor: 12 MHz * 32 / 333",
       CHIP_PL2303_TA,
       {{0x21, 0x20, 0, 0, {0x4d, 0x01, 0, 0x80, 2, 1, 7}}},
       "1153153 7 O 2"},
      {"pl2303 50 by divisor, even exponent 12",
       CHIP_PL2303_TA,
       {{0x21, 0x20, 0, 0, {0x53, 0xc7, 0, 0x80, 0, 0, 8}}},
       "50 8 N 1"},
      {"pl2303 110 by divisor, odd exponent 11",
       CHIP_PL2303_TA,
       {{0x21, 0x20, 0, 0, {0xa8, 0xa6, 1, 0x80, 0, 0, 8}}},
       "110 8 N 1"},
      // ftdi_sio's set data: bits in the low byte, parity in bits 8-10, stop bits in 11-13.
      {"ft232r 7E2", CHIP_FT232R, {{0x40, 0x04, 0x1207, 0, {}}}, "9600 7 E 2"},
      {"ft232r 8O1 at 19200",
       CHIP_FT232R,
       {{0x40, 0x04, 0x0108, 0, {}}, {0x40, 0x03, 0x809c, 0, {}}},
       "19200 8 O 1"},
      {"ft232r space parity, 1.5 stop bits",
       CHIP_FT232R,
       {{0x40, 0x04, 0x0c08, 0, {}}},
       "9600 8 S 1.5"},
      // ftdi_sio sends CS5 as 0 bits; the chip runs 8.
      {"ft232r asked 5 data bits", CHIP_FT232R, {{0x40, 0x04, 0x0200, 0, {}}}, "9600 8 E 1"},
      {"ft232r break on keeps the line",
       CHIP_FT232R,
       {{0x40, 0x04, 0x0207, 0, {}}, {0x40, 0x04, 0x4207, 0, {}}},
       "9600 7 E 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(lineAfter(c.kind, c.requests), c.line) << c.what;
}

TEST(Chips, AnswerWhatTheirDriversAskAtProbe) {
  struct Case {
    const char* what;
    ChipKind kind;
    uint8_t requestType, request;
    uint16_t value, length;
    const char* answer;
    uint16_t index = 0;
  };
  const Case cases[] = {
      {"ch341 version", CHIP_CH340, 0xc0, 0x5f, 0, 2, "49 0"},
      {"old ch341 version", CHIP_CH340_OLD, 0xc0, 0x5f, 0, 2, "39 0"},
      {"ch341 break register", CHIP_CH340, 0xc0, 0x95, 0x0005, 2, "0 0"},
      // The driver takes the stall for the limited prescaler's quirk.
      {"old ch341 break register", CHIP_CH340_OLD, 0xc0, 0x95, 0x0005, 2, "stall"},
      {"genuine cp2102 part number, two bytes asked", CHIP_CP2102, 0xc0, 0xff, 0x370b, 2, "2 0"},
      // One byte where two were asked: the driver leaves event insertion off.
      {"clone part number", CHIP_CP2102_CLONE, 0xc0, 0xff, 0x370b, 2, "2"},
      {"pl2303 HX status: a TA", CHIP_PL2303_TA, 0xc0, 0x01, 0x8080, 1, "0"},
      {"a request no chip knows", CHIP_PL2303_TA, 0xc0, 0x42, 0, 1, "stall"},
      {"ft232r latency timer at power-up", CHIP_FT232R, 0xc0, 0x0a, 0, 1, "16"},
      // Bit 0 always set, no modem line on; the transmitter empty, which ftdi_sio's close awaits.
      {"ft232r modem and line status", CHIP_FT232R, 0xc0, 0x05, 0, 2, "1 96"},
      // The CBUS word that ftdi_sio's GPIO set-up reads (EEPROM byte 0x14): FTDI's default
      // functions, TXLED# (3), RXLED# (2), TXDEN (0), PWREN# (1), none a GPIO (10).
      {"ft232r EEPROM CBUS word", CHIP_FT232R, 0xc0, 0x90, 0, 2, "35 16", 0x0a},
      {"ft232r, another chip's request", CHIP_FT232R, 0xc0, 0x5f, 0, 2, "stall"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answerTo(c.kind, c.requestType, c.request, c.value, c.length, c.index), c.answer)
        << c.what;
  }
}

TEST(Chips, Cp2102InEventModeEscapesItsEscapeByte) {
  for (ChipKind kind : {CHIP_CP2102, CHIP_CP2102_CLONE}) {
    Chip chip;
    chipInit(&chip, kind);
    ChipSetup embed{0x41, 0x15, 0xec, 0, 0};
    ASSERT_EQ(chipControl(&chip, &embed, nullptr, nullptr), 0);
    const uint8_t line[] = {0x01, 0xec, 0x02};
    uint8_t sent[6];
    size_t size = chipToHost(&chip, line, sizeof line, sent);
    std::vector<uint8_t> got(sent, sent + size);
    if (kind == CHIP_CP2102) {
      EXPECT_EQ(got, (std::vector<uint8_t>{0x01, 0xec, 0x00, 0x02}));
    } else {
      EXPECT_EQ(got, (std::vector<uint8_t>{0x01, 0xec, 0x02})) << "a clone inserts no events";
    }
    // Disabling the interface ends event insertion.
    ChipSetup disable{0x41, 0x00, 0, 0, 0};
    ASSERT_EQ(chipControl(&chip, &disable, nullptr, nullptr), 0);
    size = chipToHost(&chip, line, sizeof line, sent);
    EXPECT_EQ(std::vector<uint8_t>(sent, sent + size), (std::vector<uint8_t>{0x01, 0xec, 0x02}));
  }
}

std::string hexOf(const uint8_t* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) hex += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
  return hex;
}

std::vector<uint8_t> bytesOf(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The divisor ftdi_sio gives an FT232R for a rate (ftdi_232bm_baud_base_to_divisor in Linux 6.1,
// transcribed): eighths of a divisor of the chip's 3 MHz, rounded to the nearest, its fraction
// coded in three bits, its whole part in the value's low bits; the value is cut to 16 bits.
std::pair<uint16_t, uint16_t> ftdiSioDivisor(uint32_t baud) {
  static const uint32_t kFractionCode[8] = {0, 3, 2, 4, 1, 5, 6, 7};
  uint32_t eighths = (48000000 + baud) / (2 * baud);  // DIV_ROUND_CLOSEST(48 MHz, 2 * baud)
  uint32_t divisor = eighths >> 3 | kFractionCode[eighths & 7] << 14;
  if (divisor == 1) divisor = 0;       // divide by 1
  if (divisor == 0x4001) divisor = 1;  // divide by 1.5
  return {static_cast<uint16_t>(divisor), static_cast<uint16_t>(divisor >> 16)};
}

// The rate an FT232R runs for a divisor, by FTDI's rule (AN232B-05): 3 MHz divided by the 14-bit
// whole part plus the fraction the three bits name; 0 divides by 1, 1 by 1.5.
uint32_t documentedRate(uint16_t value, uint16_t index) {
  static const double kFraction[8] = {0, 0.5, 0.25, 0.125, 0.375, 0.625, 0.75, 0.875};
  double divisor = (value & 0x3fff) + kFraction[(value >> 14) | (index & 1) << 2];
  if (value == 0 && index == 0) divisor = 1;
  if (value == 1 && index == 0) divisor = 1.5;
  return static_cast<uint32_t>(3000000 / divisor + 0.5);
}

TEST(Chips, Ft232rRunsTheRateOfTheDivisorFtdiSioGivesIt) {
  struct Case {
    uint32_t asked;
    uint16_t value, index;  // the set baud rate request, worked through the driver by hand
    uint32_t runs;
  };
  const Case cases[] = {
      // Below 183 bit/s the whole part outgrows its 14 bits and spills into the fraction's: the
      // chip runs another rate, and termios shows the one asked.
      {50, 0xea60, 0, 277},
      {75, 0x9c40, 0, 415},
      {110, 0xea88, 1, 276},
      {134, 0x5774, 0, 500},
      {150, 0x4e20, 0, 830},
      {200, 0x3a98, 0, 200},
      {300, 0x2710, 0, 300},
      {1200, 0x09c4, 0, 1200},
      {1800, 0x4682, 1, 1800},
      {9600, 0x4138, 0, 9600},
      {19200, 0x809c, 0, 19200},
      {38400, 0xc04e, 0, 38400},
      {57600, 0xc034, 0, 57554},
      {115200, 0x001a, 0, 115385},
      {460800, 0x4006, 0, 461538},
      {576000, 0x8005, 0, 571429},
      {921600, 0x8003, 0, 923077},
      {1152000, 0x4002, 1, 1142857},
      {1500000, 0x0002, 0, 1500000},
      {2000000, 0x0001, 0, 2000000},
      // 1.25: between 1 and 2 FTDI documents 1.5 alone; no divisor gives 2500000 within 2 %.
      {2500000, 0x8001, 0, 2400000},
      {3000000, 0x0000, 0, 3000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ftdiSioDivisor(c.asked), std::make_pair(c.value, c.index)) << c.asked;
    EXPECT_EQ(documentedRate(c.value, c.index), c.runs) << c.asked;
    EXPECT_EQ(lineAfter(CHIP_FT232R, {{0x40, 0x03, c.value, c.index, {}}}),
              std::to_string(c.runs) + " 8 N 1")
        << c.asked;
  }
}

// ftdi_sio's requests from probe to close, as Linux 6.1 sends them to an FT232R: each taken, the
// line and latency timer as they leave it.
TEST(Chips, Ft232rTakesWhatFtdiSioSends) {
  Chip chip;
  chipInit(&chip, CHIP_FT232R);
  const ChipSetup requests[] = {
      {0xc0, 0x0a, 0, 0, 1},       // probe: read the latency timer
      {0x40, 0x09, 16, 0, 0},      // and write it back
      {0xc0, 0x90, 0, 0x0a, 2},    // GPIO set-up: the CBUS word of the EEPROM
      {0x40, 0x00, 0, 0, 0},       // open: reset
      {0x40, 0x04, 0x0008, 0, 0},  // 8N1
      {0x40, 0x03, 0x001a, 0, 0},  // 115200
      {0x40, 0x02, 0, 0, 0},       // no flow control
      {0x40, 0x01, 0x0303, 0, 0},  // DTR and RTS on
      {0x40, 0x09, 1, 0, 0},       // ASYNC_LOW_LATENCY set
      {0xc0, 0x05, 0, 0, 2},       // close: is the transmitter empty?
      {0x40, 0x02, 0, 0, 0},       // no flow control
      {0x40, 0x01, 0x0300, 0, 0},  // DTR and RTS off
      {0x40, 0x06, 0x000d, 0, 0},  // an event character, through sysfs
      {0x40, 0x07, 0x0000, 0, 0},  // no error character
  };
  for (const ChipSetup& setup : requests) {
    uint8_t answer[64];
    EXPECT_GE(chipControl(&chip, &setup, nullptr, answer), 0) << int{setup.request};
  }
  char line[64];
  chipLineText(&chip.line, line, sizeof line);
  EXPECT_STREQ(line, "115385 8 N 1");
  EXPECT_EQ(chip.latencyMs, 1);
  EXPECT_EQ(chip.latencySets, 2u);
  ChipSetup get{0xc0, 0x0a, 0, 0, 1};
  uint8_t latency = 0;
  EXPECT_EQ(chipControl(&chip, &get, nullptr, &latency), 1);
  EXPECT_EQ(latency, 1);
  // A reset with a value it does not know, and framing it does not run, are stalled.
  for (ChipSetup stalled : {ChipSetup{0x40, 0x00, 3, 0, 0}, ChipSetup{0x40, 0x04, 0x0508, 0, 0},
                            ChipSetup{0x40, 0x04, 0x1808, 0, 0}}) {
    EXPECT_EQ(chipControl(&chip, &stalled, nullptr, nullptr), -1) << stalled.value;
  }
}

TEST(Chips, TimeACharacterTakesOnTheirLine) {
  struct Case {
    ChipLine line;
    size_t characters;
    int64_t us;
  };
  const Case cases[] = {
      {{9600, 8, 'N', 2}, 10, 10416},  // 10 bits each
      {{300, 8, 'E', 2}, 8, 293333},   // 11 bits: the echo cases' request
      {{115200, 7, 'O', 4}, 1, 95},    // 11 bits
      {{9600, 5, 'N', 3}, 2, 1562},    // 7.5 bits
      {{3000000, 8, 'N', 2}, 4096, 13653},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chipLineUs(&c.line, c.characters), c.us) << c.line.speed << " " << c.characters;
  }
}

// The packets a chip sends up to `untilUs`, each "TIME:HEX" (the microsecond it is due), after
// the bytes 0, 1, 2, ... came from the line at the times given.
std::vector<std::string> packetsOf(Chip* chip, const std::vector<int64_t>& arrivals,
                                   int64_t untilUs) {
  for (size_t i = 0; i < arrivals.size(); ++i) {
    EXPECT_TRUE(chipReceive(chip, static_cast<uint8_t>(i), arrivals[i]));
  }
  std::vector<std::string> packets;
  for (int64_t due; (due = chipPacketDue(chip)) <= untilUs;) {
    uint8_t packet[kChipMaxPacket];
    size_t lineBytes;
    EXPECT_EQ(chipTakePacket(chip, due - 1, packet, &lineBytes), 0u) << "sent before its time";
    size_t size = chipTakePacket(chip, due, packet, &lineBytes);
    EXPECT_GT(size, 0u) << "nothing sent when due";
    packets.push_back(std::to_string(due) + ":" + hexOf(packet, size));
  }
  return packets;
}

// Bytes a microsecond apart from `firstUs` on: fast enough to fill packets.
std::vector<int64_t> burst(size_t count, int64_t firstUs) {
  std::vector<int64_t> times;
  for (size_t i = 0; i < count; ++i) times.push_back(firstUs + static_cast<int64_t>(i));
  return times;
}

// The hex of the bytes FROM, FROM + 1, ... up to TO, as packetsOf's arrivals number them.
std::string counting(size_t from, size_t to) {
  std::vector<uint8_t> bytes;
  for (size_t i = from; i < to; ++i) bytes.push_back(static_cast<uint8_t>(i));
  return hexOf(bytes.data(), bytes.size());
}

TEST(ChipHold, Ft232rSendsOnItsLatencyTimerOrWith62Bytes) {
  struct Case {
    const char* what;
    uint8_t latencyMs;
    std::vector<int64_t> arrivals;
    int64_t untilUs;
    std::vector<std::string> packets;
  };
  const std::vector<Case> cases = {
      {"idle: its status bytes each period",
       16,
       {},
       48000,
       {"16000:0160", "32000:0160", "48000:0160"}},
      {"an answer that came inside one period, held to its end",
       16,
       {5000, 6000, 7000},
       32000,
       {"16000:0160000102", "32000:0160"}},
      {"a byte that comes as the timer runs out goes with it",
       16,
       {16000},
       16000,
       {"16000:016000"}},
      {"an answer across the timer's end, in two packets",
       16,
       {15000, 16500, 17000},
       32000,
       {"16000:016000", "32000:01600102"}},
      {"62 bytes go at once; the timer starts again then",
       16,
       burst(100, 1000),
       33061,
       {"1061:0160" + counting(0, 62), "17061:0160" + counting(62, 100), "33061:0160"}},
      {"a latency of 1 ms",
       1,
       {5500, 6500},
       7000,
       {"1000:0160", "2000:0160", "3000:0160", "4000:0160", "5000:0160", "6000:016000",
        "7000:016001"}},
  };
  for (const Case& c : cases) {
    Chip chip;
    chipInit(&chip, CHIP_FT232R);
    ChipSetup latency{0x40, 0x09, c.latencyMs, 0, 0};
    ASSERT_EQ(chipControl(&chip, &latency, nullptr, nullptr), 0);
    EXPECT_EQ(packetsOf(&chip, c.arrivals, c.untilUs), c.packets) << c.what;
  }
}

TEST(ChipHold, Ft232rLatencyTakesEffectFromTheLastPacket) {
  Chip chip;
  chipInit(&chip, CHIP_FT232R);
  EXPECT_EQ(packetsOf(&chip, {}, 16000), std::vector<std::string>{"16000:0160"});
  ChipSetup low{0x40, 0x09, 1, 0, 0};
  ASSERT_EQ(chipControl(&chip, &low, nullptr, nullptr), 0);
  EXPECT_EQ(chipPacketDue(&chip), 17000);
  ChipSetup back{0x40, 0x09, 16, 0, 0};
  ASSERT_EQ(chipControl(&chip, &back, nullptr, nullptr), 0);
  EXPECT_EQ(chipPacketDue(&chip), 32000);
  // A reset drops what the chip holds toward the host; a purge of what it sends does not.
  ASSERT_TRUE(chipReceive(&chip, 0x42, 20000));
  ChipSetup purgeTransmit{0x40, 0x00, 2, 0, 0}, reset{0x40, 0x00, 0, 0, 0};
  ASSERT_EQ(chipControl(&chip, &purgeTransmit, nullptr, nullptr), 0);
  EXPECT_EQ(chip.hold.count, 1u);
  ASSERT_EQ(chipControl(&chip, &reset, nullptr, nullptr), 0);
  EXPECT_EQ(packetsOf(&chip, {}, 32000), std::vector<std::string>{"32000:0160"});
}

// The times an 8-byte frame's bytes are in on a line of 8N1 at `speed`, from 0.
std::vector<int64_t> frameAt(uint32_t speed) {
  ChipLine line{speed, 8, 'N', 2};
  std::vector<int64_t> times;
  for (size_t i = 1; i <= 8; ++i) times.push_back(chipLineUs(&line, i));
  return times;
}

TEST(ChipHold, OtherChipsSendOnceTheirLineIsQuietForTheHoldOrAPacketIsFull) {
  // 9600 8N1: a byte each 1041.7 us; 4800: each 2083.3 us.
  struct Case {
    const char* what;
    ChipKind kind;
    unsigned holdMs;
    std::vector<int64_t> arrivals;
    std::vector<std::string> packets;
  };
  const std::vector<Case> cases = {
      {"a hold longer than a character keeps the frame whole to its end",
       CHIP_CH340,
       2,
       frameAt(9600),
       {"10333:0001020304050607"}},
      {"so does 3 ms at 4800 bit/s", CHIP_CH340, 3, frameAt(4800), {"19666:0001020304050607"}},
      {"a hold shorter than a character sends each byte on its own",
       CHIP_CP2102,
       2,
       frameAt(4800),
       {"4083:00", "6166:01", "8250:02", "10333:03", "12416:04", "14500:05", "16583:06",
        "18666:07"}},
      {"a pause longer than the hold ends a packet",
       CHIP_PL2303_TA,
       2,
       {100, 1100, 4000, 4500},
       {"3100:0001", "6500:0203"}},
      {"not held", CHIP_PL2303_TA, 0, {100, 200, 200}, {"100:00", "200:0102"}},
      // A CH340's packets carry 32 bytes, a CP2102's 64.
      {"a full packet goes at once",
       CHIP_CH340,
       2,
       burst(40, 100),
       {"131:" + counting(0, 32), "2139:" + counting(32, 40)}},
      {"a cp2102's packet",
       CHIP_CP2102,
       2,
       burst(70, 100),
       {"163:" + counting(0, 64), "2169:" + counting(64, 70)}},
  };
  for (const Case& c : cases) {
    Chip chip;
    chipInit(&chip, c.kind);
    ASSERT_TRUE(chipSetHoldMs(&chip, c.holdMs));
    EXPECT_EQ(packetsOf(&chip, c.arrivals, 1000000), c.packets) << c.what;
    EXPECT_EQ(chipPacketDue(&chip), INT64_MAX) << c.what << ": idle, it sends nothing";
  }
  Chip ft232r;
  chipInit(&ft232r, CHIP_FT232R);
  EXPECT_FALSE(chipSetHoldMs(&ft232r, 2)) << "its host sets its latency timer";
}

TEST(ChipHold, CountsTheLineBytesOfAPacketAndLosesWhatFindsItFull) {
  Chip chip;
  chipInit(&chip, CHIP_CP2102);
  ChipSetup embed{0x41, 0x15, 0xec, 0, 0};
  ASSERT_EQ(chipControl(&chip, &embed, nullptr, nullptr), 0);
  for (uint8_t byte : {0x01, 0xec, 0x02}) ASSERT_TRUE(chipReceive(&chip, byte, 10));
  uint8_t packet[kChipMaxPacket];
  size_t lineBytes;
  size_t size = chipTakePacket(&chip, 10, packet, &lineBytes);
  EXPECT_EQ(hexOf(packet, size), "01ec0002");
  EXPECT_EQ(lineBytes, 3u) << "the escape's 0 is the chip's, not the line's";
  for (size_t i = 0; i < kChipHoldCapacity; ++i) ASSERT_TRUE(chipReceive(&chip, 0x55, 20));
  EXPECT_FALSE(chipReceive(&chip, 0x55, 20)) << "an overrun";
}

TEST(ModbusDevice, AnswersAsTheStagesSimulatedDevice) {
  ModbusDevice device{};
  device.unit = 1;
  ASSERT_TRUE(setTableEntries(&device, TABLE_HOLDING, "0=0x1234,1=0xBEEF"));
  ASSERT_TRUE(setTableEntries(&device, TABLE_INPUT, "0=0x0102,1=0x8080,2=0xFFFF"));
  ASSERT_TRUE(setTableEntries(&device, TABLE_COILS, "0=1,3=1,9=1"));
  EXPECT_FALSE(setTableEntries(&device, TABLE_COILS, "0=2"));
  EXPECT_FALSE(setTableEntries(&device, TABLE_HOLDING, "100=1"));
  struct Case {
    const char* request;  // CRC included
    const char* answer;   // "" for none
  };
  const Case cases[] = {
      {"010300000002c40b", "0103041234beef8ea9"},
      {"010400000003b00b", "01040601028080ffff311a"},
      {"01010000000abc0d", "01010209023e6d"},
      {"010300640001c5d5", "018302c0f1"},  // outside the table
      {"110300000001869a", ""},            // another unit
      {"010300000002c400", ""},            // a CRC that does not check
      {"010600000001480a", "01860183a0"},  // a write: not offered
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> request = bytesOf(c.request);
    uint8_t answer[kMaxFrame];
    size_t size = answerRequest(&device, request.data(), request.size(), answer);
    EXPECT_EQ(hexOf(answer, size), c.answer) << c.request;
  }
}

TEST(ModbusDevice, TellsARequestsLength) {
  const uint8_t read[] = {0x01, 0x03, 0, 0, 0, 2};
  const uint8_t writeMany[] = {0x01, 0x10, 0, 0, 0, 2, 4};
  EXPECT_EQ(requestLength(read, 1), 0u);
  EXPECT_EQ(requestLength(read, sizeof read), 8u);
  EXPECT_EQ(requestLength(writeMany, 6), 0u);
  EXPECT_EQ(requestLength(writeMany, sizeof writeMany), 13u);
}

TEST(ModbusDevice, ReadsAPlayedAnswer) {
  struct Case {
    const char* text;
    bool echo;
    unsigned afterMs;
    const char* reply;
  };
  const Case cases[] = {
      {"echo,60,010600010003980b", true, 60, "010600010003980b"},
      {"no-echo,170,018602C3A1\n", false, 170, "018602c3a1"},  // as the guest writes its file
      {"echo,0,01", true, 0, "01"},
  };
  for (const Case& c : cases) {
    PlayedAnswer played;
    ASSERT_TRUE(parsePlayedAnswer(c.text, &played)) << c.text;
    EXPECT_EQ(played.echo, c.echo) << c.text;
    EXPECT_EQ(played.afterMs, c.afterMs) << c.text;
    EXPECT_EQ(hexOf(played.reply, played.replySize), c.reply) << c.text;
  }
  const std::string tooLong = "echo,1," + std::string(2 * kMaxFrame + 2, '0');
  for (const char* text : {"", "-", "echo", "echo,60,", "echo,,01", "echo,x,01", "echo,60,0",
                           "echo,60,0g", "loud,60,01", "echo,60000000,01", tooLong.c_str()}) {
    PlayedAnswer played;
    EXPECT_FALSE(parsePlayedAnswer(text, &played)) << text;
  }
}

}  // namespace
