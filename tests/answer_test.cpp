#include "modbus/answer.h"

#include <gtest/gtest.h>

#include "app/hex.h"
#include "modbus/crc_modbus.h"

namespace {

Bytes framed(const char* hex) { return CheckSum(decodeHex(hex).value); }

// Hex text with blanks between its parts, for reading: "00 0103" -> 00 01 03.
Bytes bytesOf(std::string hex) {
  std::erase(hex, ' ');
  return decodeHex(hex).value;
}

std::string hexOf(const Bytes& bytes) { return hexText(bytes); }

// A character at 1200 bit/s 8E1 (11 bits), whose frame gap (32084 us) and longer gap (50 ms)
// differ.
constexpr std::chrono::microseconds kSlowCharacter{9167};

TEST(Answer, JudgesTheBytesReceivedSoFar) {
  struct Case {
    Bytes bytes;
    AnswerProgress progress;
  } cases[] = {
      {{}, AnswerProgress::kStillArriving},
      {{0x01}, AnswerProgress::kStillArriving},      // no function code yet: no length is fixed
      {framed("01030200"), AnswerProgress::kShort},  // 6 of the 7 bytes its count asks for
      {{0x01, 0x03}, AnswerProgress::kShort},        // the byte count is still to come
      {{0x01, 0x83, 0x02}, AnswerProgress::kShort},  // an exception answer is 5 bytes
      {{0x01, 0x06, 0x00, 0x01, 0x00}, AnswerProgress::kShort},
      {framed("0103020102"), AnswerProgress::kComplete},
      {framed("010400"), AnswerProgress::kComplete},
      {framed("0101010f"), AnswerProgress::kComplete},
      {framed("011703000102"), AnswerProgress::kComplete},
      {framed("0106000100ff"), AnswerProgress::kComplete},
      {framed("0110000100020000"), AnswerProgress::kChecked},  // longer than the fixed 8
      // Whole at the length its function code fixes: what follows is not the answer's.
      {bytesOf(hexOf(framed("0103020102")) + "ff"), AnswerProgress::kComplete},
      {bytesOf(hexOf(framed("018302")) + "00"), AnswerProgress::kComplete},
      {bytesOf(hexOf(framed("0103020102")) + hexOf(framed("0103020102"))),
       AnswerProgress::kComplete},
      {framed("010f00000010"), AnswerProgress::kComplete},
      {framed("018302"), AnswerProgress::kComplete},  // exception answer
      {framed("01c101"), AnswerProgress::kComplete},
      // No length is fixed for user-defined and diagnostic codes: a valid CRC is all there is.
      {framed("0141aabbcc"), AnswerProgress::kChecked},
      {framed("010800000000"), AnswerProgress::kChecked},
      // A CRC that does not check, at the fixed length or with none fixed.
      {{0x01, 0x03, 0x02, 0x01, 0x02, 0x00, 0x00}, AnswerProgress::kStillArriving},
      {{0x01, 0x41, 0xaa, 0xbb}, AnswerProgress::kStillArriving},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judgeAnswer(c.bytes.data(), c.bytes.size()), c.progress) << hexText(c.bytes);
  }
}

TEST(Answer, APrefixThatHappensToCheckIsShort) {
  // 01 03 04 followed by bytes whose CRC-valid prefix is shorter than the 9 bytes asked for.
  Bytes prefix = framed("010304aa");
  ASSERT_EQ(crc16Of(prefix.data(), prefix.size()), 0);
  EXPECT_EQ(judgeAnswer(prefix.data(), prefix.size()), AnswerProgress::kShort);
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
    EXPECT_EQ(answerRepeatsRequest(frame.data(), frame.size()), c.repeats) << c.request;
  }
}

TEST(Answer, QuietGapsFollowTheCharacterTime) {
  using std::chrono::microseconds;
  constexpr microseconds kFastCharacter{96};      // 115200 bit/s 8E1
  constexpr microseconds kCrawlCharacter{36667};  // 300 bit/s 8E1: 3.5 of them exceed 50 ms
  EXPECT_EQ(quietGapFor(AnswerProgress::kChecked, kSlowCharacter), microseconds(32084));
  EXPECT_EQ(quietGapFor(AnswerProgress::kStillArriving, kSlowCharacter), microseconds(50000));
  EXPECT_EQ(quietGapFor(AnswerProgress::kChecked, kFastCharacter), microseconds(1750));
  EXPECT_EQ(quietGapFor(AnswerProgress::kStillArriving, kFastCharacter), microseconds(50000));
  EXPECT_EQ(quietGapFor(AnswerProgress::kStillArriving, kCrawlCharacter), microseconds(128334));
}

// The step for `input` received after `frame`, none of it read before the device could have
// answered.
AnswerStep stepFor(const Bytes& frame, const Bytes& input) {
  return stepAnswer(frame, Received{input.data(), input.size()}, kSlowCharacter);
}

// Every rule stepAnswer joins, on the bytes a read loop could have after writing the frame, none of
// them read before the device could have answered (as on a pty). Frames and answers are literals
// whose CRCs were computed apart from the product.
TEST(AnswerStep, SaysWhetherToWaitOrStop) {
  using std::chrono::microseconds;
  constexpr microseconds kFrameGap(32084), kLongGap(50000), kNone(0);
  constexpr AnswerWait kFirstByte = AnswerWait::kFirstByte, kRest = AnswerWait::kRest,
                       kQuietGap = AnswerWait::kQuietGap, kStop = AnswerWait::kStop;
  struct Case {
    const char* name;
    const char* frame;
    const char* input;
    AnswerWait wait;
    microseconds quietGap;
  } cases[] = {
      // Completeness by function code, no echo, no noise.
      {"nothing yet", "010300000001840a", "", kFirstByte, kNone},
      {"read answer whole", "010300000001840a", "0103022a2be73b", kStop, kNone},
      {"exception answer", "010300000001840a", "018302c0f1", kStop, kNone},
      {"no fixed length, CRC checks", "0141c010", "0141aabbcc5f79", kQuietGap, kFrameGap},
      {"no fixed length, CRC does not check yet", "0141c010", "0141aabb", kQuietGap, kLongGap},
      {"fixed length whole, CRC does not check", "010300000001840a", "0103022a2be73c", kQuietGap,
       kLongGap},
      // Whole at its fixed length, with more in the same batch: a transceiver turning round, or a
      // second answer in one USB packet. The answer is complete.
      {"read answer, stray byte", "010300000001840a", "0103022a2be73b ff", kStop, kNone},
      {"exception, stray byte", "010300000001840a", "018302c0f1 ff", kStop, kNone},
      {"two read answers", "010300000001840a", "0103022a2be73b 0103022a2be73b", kStop, kNone},
      // An answer short of the length its function code fixes waits for the rest, however long
      // the line pauses: only the deadline ends it.
      {"read answer short of its count", "010300000001840a", "010304aabb", kRest, kNone},
      {"read answer before its count", "010300000001840a", "0103", kRest, kNone},
      {"exception answer short", "010300000001840a", "018302", kRest, kNone},
      {"write answer short", "011000010001020007e643", "01100001", kRest, kNone},
      // An adapter's echo of the frame. Bytes that match the frame's start so far may yet grow into
      // the echo: they wait like an answer short of its length, even where they would make a whole
      // answer of the wrong CRC (01 03 00 fixes 5 bytes).
      {"part of the echo", "010300000001840a", "010300", kRest, kNone},
      {"echo paused after its fifth byte", "010300000001840a", "0103000000", kRest, kNone},
      {"echo all but its last byte", "010300000001840a", "010300000001 84", kRest, kNone},
      {"echo alone", "010300000001840a", "010300000001840a", kFirstByte, kNone},
      {"echo, part of the answer", "010300000001840a", "010300000001840a 0103", kRest, kNone},
      {"echo, answer", "010300000001840a", "010300000001840a 0103022a2be73b", kStop, kNone},
      {"echo, exception", "010300000001840a", "010300000001840a 018302c0f1", kStop, kNone},
      // An answer to write multiple registers that is also the frame's start: it may yet be the
      // echo, so a frame gap decides; once the frame is whole it was the echo.
      {"answer like the frame's start", "011008100001026c3401d7", "011008100001026c", kQuietGap,
       kFrameGap},
      {"echo of write multiple past the answer it begins with", "011008100001026c3401d7",
       "011008100001026c 34", kRest, kNone},
      {"echo of write multiple", "011008100001026c3401d7", "011008100001026c3401d7", kFirstByte,
       kNone},
      {"echo of write multiple, answer", "011008100001026c3401d7",
       "011008100001026c3401d7 011008100001026c", kStop, kNone},
      // Requests whose answer is a copy of them: a copy is the answer unless anything follows it
      // within the longer gap; then it was the echo, and the device's copy or exception follows it.
      {"fc 6 copy", "010600010003980b", "010600010003980b", kQuietGap, kLongGap},
      {"fc 8 copy", "010800000000e00b", "010800000000e00b", kQuietGap, kLongGap},
      {"fc 21 copy", "01150d0600040007000206af04be100dc6cb", "01150d0600040007000206af04be100dc6cb",
       kQuietGap, kLongGap},
      {"fc 22 copy", "0116000400f2002567ee", "0116000400f2002567ee", kQuietGap, kLongGap},
      // Noise after the copy shows it was the echo, and is no answer: the wait goes on.
      {"fc 6 echo, stray byte", "010600010003980b", "010600010003980b 00", kFirstByte, kNone},
      {"fc 6 echo, unit byte", "010600010003980b", "010600010003980b 01", kFirstByte, kNone},
      {"fc 6 echo, exception", "010600010003980b", "010600010003980b 018602c3a1", kStop, kNone},
      {"fc 6 echo, copy", "010600010003980b", "010600010003980b 010600010003980b", kStop, kNone},
      {"fc 6 echo, part of the copy", "010600010003980b", "010600010003980b 010600", kRest, kNone},
      {"fc 6 echo, stray byte, exception", "010600010003980b", "010600010003980b ff 018602c3a1",
       kStop, kNone},
      {"fc 6 echo, stray byte, copy", "010600010003980b", "010600010003980b 00 010600010003980b",
       kStop, kNone},
      {"fc 8 echo, copy", "010800000000e00b", "010800000000e00b 010800000000e00b", kQuietGap,
       kFrameGap},
      {"fc 6 part of the copy", "010600010003980b", "0106000100", kRest, kNone},
      {"fc 6 answer that is no copy", "0106000100ff984a", "010600010003980b", kStop, kNone},
      // Line noise: bytes before a unit-address byte followed by the request's function code or
      // its exception form.
      {"stray byte", "010300000001840a", "00", kFirstByte, kNone},
      {"stray bytes", "010300000001840a", "00ff", kFirstByte, kNone},
      {"stray byte, part of the answer", "010300000001840a", "00 0103", kRest, kNone},
      {"stray byte, answer", "010300000001840a", "00 0103022a2be73b", kStop, kNone},
      {"stray byte, part of the echo", "010300000001840a", "ff 010300", kRest, kNone},
      {"stray byte, echo", "010300000001840a", "00 010300000001840a", kFirstByte, kNone},
      {"stray byte, echo, answer", "010300000001840a", "00 010300000001840a 0103022a2be73b", kStop,
       kNone},
      {"echo, stray byte", "010300000001840a", "010300000001840a 00", kFirstByte, kNone},
      {"echo, stray byte, answer", "010300000001840a", "010300000001840a 00 0103022a2be73b", kStop,
       kNone},
      {"stray byte, fc 6 copy", "010600010003980b", "ff 010600010003980b", kQuietGap, kLongGap},
      // A stray byte equal to the unit address: the byte after it decides.
      {"unit byte alone", "010300000001840a", "01", kFirstByte, kNone},
      {"unit byte, other byte", "010300000001840a", "01ff", kFirstByte, kNone},
      {"unit byte, answer", "010300000001840a", "01 0103022a2be73b", kStop, kNone},
      {"unit byte, stray byte, exception", "010300000001840a", "01 00 018302c0f1", kStop, kNone},
      {"unit 255: glitch ff, answer", "ff030000000191d4", "ff ff03022a2bceef", kStop, kNone},
      {"unit 255: glitch ff, exception", "ff030000000191d4", "ff ff8302a101", kStop, kNone},
      // No unit to look for in the answer to a broadcast: any first byte begins it.
      {"broadcast, any first byte", "00060001000399da", "ff", kQuietGap, kLongGap},
      {"broadcast, copy after a stray byte", "00060001000399da", "ff 00060001000399da", kQuietGap,
       kLongGap},
  };
  for (const Case& c : cases) {
    AnswerStep step = stepFor(bytesOf(c.frame), bytesOf(c.input));
    EXPECT_EQ(step.wait, c.wait) << c.name;
    EXPECT_EQ(step.quietGap, c.quietGap) << c.name;
  }
}

// On a line with a wire, a device answers only once it has heard the whole request, its first byte
// takes a character's time and a copy of the frame the frame's own: a copy of the frame whose first
// byte came sooner than the one, or that was all in hand sooner than the other, is the adapter's
// echo, whatever the function code, and the answer is awaited after it. A copy that came later is
// left to the window: the answer, unless a byte follows it within the longer gap.
TEST(AnswerStep, ACopyThatCameTooSoonToBeTheAnswerIsTheEcho) {
  struct Case {
    const char* name;
    const char* input;
    size_t early;       // bytes read before the device could have begun to answer
    size_t wholeEarly;  // bytes read before the device could have sent a whole copy
    AnswerWait wait;
  } cases[] = {
      {"copy, in time to be the answer", "010600010003980b", 0, 0, AnswerWait::kQuietGap},
      {"copy, its first byte too soon", "010600010003980b", 1, 1, AnswerWait::kFirstByte},
      {"copy, all of it too soon", "010600010003980b", 8, 8, AnswerWait::kFirstByte},
      {"stray byte too soon, copy in time", "00 010600010003980b", 1, 1, AnswerWait::kQuietGap},
      {"echo too soon, the device's copy", "010600010003980b 010600010003980b", 8, 8,
       AnswerWait::kStop},
      {"echo too soon, exception", "010600010003980b 018602c3a1", 8, 8, AnswerWait::kStop},
      {"echo too soon, part of the exception", "010600010003980b 0186", 8, 8, AnswerWait::kRest},
      // An adapter that holds what it receives hands its echo over after the frame has left the
      // line, yet within the time a copy of the device's own would take.
      {"late echo, whole within a copy's time", "010600010003980b", 0, 8, AnswerWait::kFirstByte},
      {"late echo, then the exception", "010600010003980b 018602c3a1", 0, 8, AnswerWait::kStop},
      {"late echo, then the device's copy", "010600010003980b 010600010003980b", 0, 8,
       AnswerWait::kStop},
      {"stray byte, late echo within a copy's time", "ff 010600010003980b", 0, 9,
       AnswerWait::kFirstByte},
      // Its last byte in hand only after a copy's time: the window decides.
      {"late echo, its last byte past a copy's time", "010600010003980b", 0, 7,
       AnswerWait::kQuietGap},
      {"stray byte, copy past a copy's time", "ff 010600010003980b", 0, 8, AnswerWait::kQuietGap},
  };
  Bytes frame = bytesOf("010600010003980b");
  for (const Case& c : cases) {
    Bytes input = bytesOf(c.input);
    Received received{input.data(), input.size(), c.early, c.wholeEarly};
    EXPECT_EQ(stepAnswer(frame, received, kSlowCharacter).wait, c.wait) << c.name;
  }
}

// The deadline is later by the time the answer begun takes on the line: the length its function
// code fixes, or the bytes of it so far.
TEST(AnswerStep, TheAnswerBegunIsGivenItsTimeOnTheLine) {
  struct Case {
    const char* name;
    const char* frame;
    const char* input;
    long long characters;
  } cases[] = {
      {"nothing yet", "010300000001840a", "", 0},
      {"echo alone", "010300000001840a", "010300000001840a", 0},
      {"125 registers: 255 bytes", "0103000000 7d85eb", "0103fa", 255},
      {"read answer before its count", "010300000001840a", "0103", 2},
      {"stray byte, exception begun", "010300000001840a", "00 0183", 5},
      {"write multiple registers begun", "011000010001020007e643", "0110", 8},
      {"no fixed length: the bytes so far", "0141c010", "0141aabb", 4},
  };
  for (const Case& c : cases) {
    AnswerStep step = stepFor(bytesOf(c.frame), bytesOf(c.input));
    EXPECT_EQ(step.wireTime, c.characters * kSlowCharacter) << c.name;
  }
}

// The read loop asks after every batch; here the batches are single bytes of a noisy, echoed
// exchange: stray byte, echo, stray byte, answer. Each prefix must get the step its bytes call for.
TEST(AnswerStep, FollowsANoisyEchoedExchangeByteByByte) {
  Bytes frame = bytesOf("010300000001840a");
  Bytes line = bytesOf("00 010300000001840a 00 0103022a2be73b");
  auto expectedAfter = [](size_t n) {
    // Nothing, the stray byte, then the echo's unit address waiting for the byte after it.
    if (n <= 2) return AnswerWait::kFirstByte;
    // The echo so far, which may still grow into the whole of it.
    if (n <= 8) return AnswerWait::kRest;
    // The echo whole, the second stray byte, the answer's unit address.
    if (n <= 11) return AnswerWait::kFirstByte;
    if (n <= 16) return AnswerWait::kRest;  // the answer short of its 7 bytes
    return AnswerWait::kStop;
  };
  for (size_t n = 0; n <= line.size(); ++n) {
    Bytes prefix(line.begin(), line.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_EQ(stepFor(frame, prefix).wait, expectedAfter(n)) << n << " bytes";
  }
}

// What came back once the read loop has stopped: where the answer begins and what it is.
TEST(AnswerVerdict, TellsAnAnswerFromARefusalABrokenAnswerAndNone) {
  constexpr AnswerKind kAnswer = AnswerKind::kAnswer, kException = AnswerKind::kException,
                       kNone = AnswerKind::kNone, kBroken = AnswerKind::kBroken;
  struct Case {
    const char* name;
    const char* frame;
    const char* input;
    size_t early;
    AnswerKind kind;
    size_t start;  // where the answer begins: what follows is its length
    bool cutShort;
    size_t fixedLength;
  } cases[] = {
      {"nothing", "010300000001840a", "", 0, kNone, 0, false, 0},
      {"noise alone", "010300000001840a", "00ff", 0, kNone, 2, false, 0},
      {"echo alone", "010300000001840a", "010300000001840a", 0, kNone, 8, false, 0},
      {"echo, noise", "010300000001840a", "010300000001840a 00", 0, kNone, 9, false, 0},
      {"answer", "010300000001840a", "0103022a2be73b", 0, kAnswer, 0, false, 7},
      {"noise, answer", "010300000001840a", "00 0103022a2be73b", 0, kAnswer, 1, false, 7},
      {"echo, answer", "010300000001840a", "010300000001840a 0103022a2be73b", 0, kAnswer, 8, false,
       7},
      {"echo, exception", "010300000001840a", "010300000001840a 018302c0f1", 0, kException, 8,
       false, 5},
      {"wrong CRC", "010300000001840a", "0103022a2be73c", 0, kBroken, 0, false, 7},
      {"cut short", "010300000001840a", "010304aabb", 0, kBroken, 0, true, 9},
      {"cut before its count", "010300000001840a", "0103", 0, kBroken, 0, true, 0},
      {"no fixed length, CRC checks", "0141c010", "0141aabbcc5f79", 0, kAnswer, 0, false, 0},
      {"no fixed length, wrong CRC", "0141c010", "0141aabbcc5f78", 0, kBroken, 0, false, 0},
      {"fc 6 copy", "010600010003980b", "010600010003980b", 0, kAnswer, 0, false, 8},
      {"fc 6 copy too soon: the echo", "010600010003980b", "010600010003980b", 8, kNone, 8, false,
       0},
      {"fc 6 echo, noise", "010600010003980b", "010600010003980b 00", 0, kNone, 9, false, 0},
      {"fc 6 echo, exception", "010600010003980b", "010600010003980b 018602c3a1", 0, kException, 8,
       false, 5},
      {"fc 8 copy", "010800000000e00b", "010800000000e00b", 0, kAnswer, 0, false, 0},
      {"broadcast: no answer is due", "00060001000399da", "", 0, kAnswer, 0, false, 0},
  };
  for (const Case& c : cases) {
    Bytes frame = bytesOf(c.frame), input = bytesOf(c.input);
    AnswerVerdict verdict = judgeReceived(frame, Received{input.data(), input.size(), c.early});
    EXPECT_EQ(verdict.kind, c.kind) << c.name;
    EXPECT_EQ(verdict.length, input.size() - c.start) << c.name;
    EXPECT_EQ(verdict.cutShort, c.cutShort) << c.name;
    EXPECT_EQ(verdict.fixedLength, c.fixedLength) << c.name;
  }
  Bytes frame = bytesOf("010300000001840a"), refusal = bytesOf("018302c0f1");
  EXPECT_EQ(judgeReceived(frame, Received{refusal.data(), refusal.size()}).exceptionCode, 2);
  // Bytes after an answer whole at its fixed length are not the answer's, and change nothing.
  struct Trailing {
    const char* name;
    const char* frame;
    const char* input;
    AnswerKind kind;
    size_t length;
  } trailing[] = {
      {"answer, stray byte", "010300000001840a", "0103022a2be73b ff", kAnswer, 7},
      {"exception, stray byte", "010300000001840a", "018302c0f1 ff", kException, 5},
      {"two answers", "010300000001840a", "0103022a2be73b 0103022a2be73b", kAnswer, 7},
      {"noise, answer, noise", "010300000001840a", "00 0103022a2be73b 00", kAnswer, 7},
      // Bytes that still match the frame past an answer they begin with are its echo, cut short.
      {"echo of write multiple cut short", "011008100001026c3401d7", "011008100001026c 34", kBroken,
       9},
  };
  for (const Trailing& c : trailing) {
    Bytes frame = bytesOf(c.frame), input = bytesOf(c.input);
    AnswerVerdict verdict = judgeReceived(frame, Received{input.data(), input.size()});
    EXPECT_EQ(verdict.kind, c.kind) << c.name;
    EXPECT_EQ(verdict.length, c.length) << c.name;
  }
  // An echo handed over after the frame had left the line, yet whole within a copy's own time,
  // then the exception: the device refused the request.
  Bytes write = bytesOf("010600010003980b"), lateEcho = bytesOf("010600010003980b 018602c3a1");
  AnswerVerdict late = judgeReceived(write, Received{lateEcho.data(), lateEcho.size(), 0, 8});
  EXPECT_EQ(late.kind, AnswerKind::kException);
  EXPECT_EQ(late.length, 5u);
}

TEST(AnswerVerdict, ExceptionCodesHaveTheProtocolsNames) {
  EXPECT_EQ(exceptionName(0x01), "illegal function");
  EXPECT_EQ(exceptionName(0x02), "illegal data address");
  EXPECT_EQ(exceptionName(0x0b), "gateway target device failed to respond");
  EXPECT_EQ(exceptionName(0x09), "") << "not defined";
  EXPECT_EQ(exceptionName(0x0c), "");
  EXPECT_EQ(exceptionName(0x00), "");
}

}  // namespace
