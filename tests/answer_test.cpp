#include "app/answer.h"

#include <gtest/gtest.h>

#include "app/crc_modbus.h"
#include "app/hex.h"

namespace {

Bytes framed(const char* hex) { return CheckSum(decodeHex(hex).value); }

TEST(Answer, JudgesTheBytesReceivedSoFar) {
  struct Case {
    Bytes bytes;
    AnswerProgress progress;
  } cases[] = {
      {{}, AnswerProgress::kStillArriving},
      {{0x01}, AnswerProgress::kStillArriving},
      {framed("01030200"), AnswerProgress::kStillArriving},  // 6 of the 7 bytes its count asks for
      {framed("0103020102"), AnswerProgress::kComplete},
      {framed("010400"), AnswerProgress::kComplete},
      {framed("0101010f"), AnswerProgress::kComplete},
      {framed("011703000102"), AnswerProgress::kComplete},
      {framed("0106000100ff"), AnswerProgress::kComplete},
      {framed("0110000100020000"), AnswerProgress::kChecked},  // longer than the fixed 8
      {framed("010f00000010"), AnswerProgress::kComplete},
      {framed("018302"), AnswerProgress::kComplete},  // exception answer
      {framed("01c101"), AnswerProgress::kComplete},
      // No length is fixed for user-defined and diagnostic codes: a valid CRC is all there is.
      {framed("0141aabbcc"), AnswerProgress::kChecked},
      {framed("010800000000"), AnswerProgress::kChecked},
      // A CRC that does not check.
      {{0x01, 0x03, 0x02, 0x01, 0x02, 0x00, 0x00}, AnswerProgress::kStillArriving},
      {{0x01, 0x41, 0xaa, 0xbb}, AnswerProgress::kStillArriving},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judgeAnswer(c.bytes.data(), c.bytes.size()), c.progress) << hexText(c.bytes);
  }
}

TEST(Answer, APrefixThatHappensToCheckIsStillArriving) {
  // 01 03 04 followed by bytes whose CRC-valid prefix is shorter than the 9 bytes asked for.
  Bytes prefix = framed("010304aa");
  ASSERT_EQ(crc16Of(prefix.data(), prefix.size()), 0);
  EXPECT_EQ(judgeAnswer(prefix.data(), prefix.size()), AnswerProgress::kStillArriving);
}

TEST(Answer, OnlyACopyOfTheWholeFrameFromTheFirstByteIsAnEcho) {
  Bytes frame = framed("010300000001");
  struct Case {
    std::string input;  // hex
    EchoMatch match;
  } cases[] = {
      {"01", EchoMatch::kSoFar},
      {"010300000001840a", EchoMatch::kWhole},
      {"010300000001840a0103022a2be73b", EchoMatch::kWhole},  // echo and answer together
      {"010302", EchoMatch::kNone},                           // an answer that begins alike
      {"010300000001840b", EchoMatch::kNone},                 // the last byte differs
      {"00010300000001840a", EchoMatch::kNone},               // the copy not at the start
  };
  for (const Case& c : cases) {
    Bytes input = decodeHex(c.input).value;
    EXPECT_EQ(matchEcho(frame.data(), frame.size(), input.data(), input.size()), c.match)
        << c.input;
  }
}

TEST(Answer, RequestsWhoseNormalAnswerIsACopyOfThemAreKnown) {
  struct Case {
    const char* request;
    bool repeats;
  } cases[] = {
      {"010500010000", true},
      {"010600010003", true},
      {"010800000000", true},
      {"01150d0600040007000206af04be100d", true},  // write file record
      {"0116000400f20025", true},                  // mask write register
      {"010300000001", false},
      {"0110000100010200ff", false},
      {"018600", false},  // an exception code is no request of function 6
      {"", false},        // the checksum alone names no function
  };
  for (const Case& c : cases) {
    Bytes frame = framed(c.request);
    EXPECT_EQ(answerMayRepeatRequest(frame.data(), frame.size()), c.repeats) << c.request;
  }
}

TEST(Answer, QuietGapsFollowTheFraming) {
  PortSettings slow;
  slow.BaudRate = 1200;
  slow.DataBits = 8;
  slow.StopBits = 1;
  slow.Parity = "E";  // 11 bits: 9167 us a character
  PortSettings fast = slow;
  fast.BaudRate = 115200;
  LineFraming slowLine = lineFramingFor(slow).value, fastLine = lineFramingFor(fast).value;
  using std::chrono::microseconds;
  EXPECT_EQ(quietGapFor(AnswerProgress::kChecked, slowLine), microseconds(32084));
  EXPECT_EQ(quietGapFor(AnswerProgress::kStillArriving, slowLine), microseconds(50000));
  EXPECT_EQ(quietGapFor(AnswerProgress::kChecked, fastLine), microseconds(1750));
  EXPECT_EQ(quietGapFor(AnswerProgress::kStillArriving, fastLine), microseconds(50000));
  PortSettings crawl = slow;
  crawl.BaudRate = 300;  // 36667 us a character: 3.5 of them exceed 50 ms
  EXPECT_EQ(quietGapFor(AnswerProgress::kStillArriving, lineFramingFor(crawl).value),
            microseconds(128334));
}

}  // namespace
