// The tests' own CRC against published values, so that every expected frame in the end-to-end
// tests rests on something other than the tool.
#include "frames.h"

#include <gtest/gtest.h>

namespace {

TEST(TestFrames, TheCrcGivesThePublishedValues) {
  struct Case {
    const char* body;
    const char* frame;
  } cases[] = {
      // The catalogued check value of CRC-16/MODBUS over "123456789" is 0x4B37.
      {"313233343536373839", "313233343536373839374b"},
      // Read one holding register at 0 of unit 1: the frame every Modbus guide shows.
      {"010300000001", "010300000001840a"},
      // Registers 108 to 110 of unit 17: the protocol's example for function 3, as RTU guides
      // print it with its CRC.
      {"1103006b0003", "1103006b00037687"},
      // Register 2 of unit 17 set to 3: the protocol's example for function 6, likewise.
      {"110600010003", "1106000100039a9b"},
      // Nothing: the CRC's start value, low byte first.
      {"", "ffff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexFromBytes(frameOf(c.body)), c.frame) << c.body;
    // Two bytes are no frame: too short for unit, function and CRC.
    EXPECT_EQ(crcChecks(bytesFromHex(c.frame)), *c.body != '\0') << c.frame;
  }
}

TEST(TestFrames, AFrameWithAnyBitChangedDoesNotCheck) {
  const std::string frame = bytesFromHex("1103006b00037687");
  for (size_t bit = 0; bit < 8 * frame.size(); ++bit) {
    std::string changed = frame;
    changed[bit / 8] = static_cast<char>(changed[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(crcChecks(changed)) << "bit " << bit;
  }
}

}  // namespace
