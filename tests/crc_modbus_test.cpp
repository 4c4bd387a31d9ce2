#include "modbus/crc_modbus.h"

#include <gtest/gtest.h>

#include <string>

namespace {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(CrcModbus, TableEntriesFollowTheReflectedPolynomial) {
  EXPECT_EQ(MbTable[0], 0x0000);
  EXPECT_EQ(MbTable[1], 0xC0C1);
  EXPECT_EQ(MbTable[2], 0xC181);
  EXPECT_EQ(MbTable[3], 0x0140);
  EXPECT_EQ(MbTable[255], 0x4040);
  // Usable where only constants are: the table is data, not start-up work.
  static_assert(MbTable[1] == 0xC0C1);
}

TEST(CrcModbus, CheckValueOfTheNineDigits) {
  // The catalogued check value of CRC-16/MODBUS over "123456789" is 0x4B37.
  Bytes digits = bytesOf("123456789");
  EXPECT_EQ(crc16Of(digits.data(), digits.size()), 0x4B37);
  EXPECT_EQ(CheckSum(digits), bytesOf("123456789\x37\x4B"));
}

TEST(CrcModbus, CheckSumAppendsLowByteFirst) {
  struct Case {
    Bytes request;
    Bytes frame;
  } cases[] = {
      // Read one holding register at 0 of unit 1: the frame every Modbus guide shows.
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}},
      {{}, {0xFF, 0xFF}},
      // A frame that already carries its CRC is not recognised: the CRC of a whole frame is 0.
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A},
       {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A, 0x00, 0x00}},
      // Write single register 1 of unit 17 to 3 (0x11 0x06 0x0001 0x0003), as in the standard.
      {{0x11, 0x06, 0x00, 0x01, 0x00, 0x03}, {0x11, 0x06, 0x00, 0x01, 0x00, 0x03, 0x9A, 0x9B}},
  };
  for (const Case& c : cases) {
    Bytes request = c.request;
    EXPECT_EQ(CheckSum(request), c.frame) << ::testing::PrintToString(c.request);
    EXPECT_EQ(request, c.request) << "the request itself is left unchanged";
  }
}

TEST(CrcModbus, BytesCombineJoinsInOrder) {
  Bytes a{1, 2}, b{}, c{3};
  EXPECT_EQ(BytesCombine(), Bytes{});
  EXPECT_EQ(BytesCombine(a), a);
  EXPECT_EQ(BytesCombine(a, b, c), (Bytes{1, 2, 3}));
  EXPECT_EQ(BytesCombine(c, a), (Bytes{3, 1, 2}));
}

}  // namespace
