// The chips' answers to their drivers' requests, and the line they decode from them. Each
// request here is the one the Linux 6.1 driver sends for the setting named (worked through its
// encoder by hand), so a decoder that drifts from the driver fails here before any guest boots.
extern "C" {
#include "chips.h"
#include "modbus_device.h"
}

#include <gtest/gtest.h>

#include <string>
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
                     uint16_t length) {
  Chip chip;
  chipInit(&chip, kind);
  ChipSetup setup{requestType, request, value, 0, length};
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answerTo(c.kind, c.requestType, c.request, c.value, c.length), c.answer) << c.what;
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
