// "send" against a device played on a pty: the frame line, the bytes on the wire, the answer.
#include <gtest/gtest.h>

#include <thread>

#include "frames.h"
#include "pty_device.h"
#include "tool_runner.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the device puts on the line after the request: `bytes` after a pause of `after`.
struct Piece {
  std::chrono::milliseconds after;
  std::string bytes;
};

// A request, the device's side of the line after it, and whether the tool must wait its whole
// 5 s for an answer that never completes (then "serial: timeout" comes before the Rx line).
struct Exchange {
  const char* name;
  const char* request;
  std::vector<Piece> line;
  bool timesOut;
};

class Send : public PtyTest {
 protected:
  // Runs each exchange: the Rx line holds every byte the device sent, in one line, after a
  // timeout line only when the answer never completed, and a completed answer ends the wait
  // well before 5 s.
  void expectWholeLines(const std::vector<Exchange>& exchanges) {
    for (const Exchange& c : exchanges) {
      std::string frame = frameOf(c.request);
      Clock::time_point started = Clock::now();
      ChildProcess tool = startTool({"send", c.request});
      EXPECT_EQ(device.receive(frame.size(), 10s), frame) << c.name;
      std::string sent;
      for (const Piece& piece : c.line) {
        std::this_thread::sleep_for(piece.after);
        device.send(piece.bytes);
        sent += piece.bytes;
      }
      ChildResult result = tool.finish(15s);
      Clock::duration took = Clock::now() - started;
      EXPECT_EQ(result.status, 0) << c.name;
      std::vector<std::string> expected;
      if (c.timesOut) expected.push_back("serial: timeout");
      expected.push_back("Rx: " + hexFromBytes(sent));
      EXPECT_EQ(logMessages(result), expected) << c.name;
      if (c.timesOut) {
        EXPECT_GE(took, 5s) << c.name << ": the wait for the answer must not end early";
      } else {
        EXPECT_LT(took, 4s) << c.name << ": a complete answer ends the wait well before 5 s";
      }
    }
  }
};

TEST_F(Send, PrintsTheFrameWritesItAndLogsTheAnswer) {
  ChildProcess tool = startTool({"send", "010300000001", "extra"});
  EXPECT_EQ(hexFromBytes(device.receive(8, 10s)), "010300000001840a");
  device.send(frameOf("0103022a2b"));
  ChildResult result = tool.finish(10s);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, device.settingsLine() + "发送命令hex: 010300000001840a\n");
  EXPECT_EQ(logMessages(result),
            std::vector<std::string>{"Rx: " + hexFromBytes(frameOf("0103022a2b"))});
}

TEST_F(Send, TheFrameIsTheRequestInEitherCaseWithItsCrc) {
  struct Case {
    const char* text;
    const char* frame;
    const char* answer;  // from the unit addressed, so that it ends the wait at once
  } cases[] = {
      {"0A0b", "0a0b46d7", "0a8b01"},
      {"", "ffff", "018302"},  // no unit is addressed: any answer is taken
  };
  for (const Case& c : cases) {
    std::string frame = bytesFromHex(c.frame);
    ChildProcess tool = startTool({"send", c.text});
    EXPECT_EQ(hexFromBytes(device.receive(frame.size(), 10s)), c.frame) << c.text;
    device.send(frameOf(c.answer));
    ChildResult result = tool.finish(10s);
    EXPECT_EQ(result.out, device.settingsLine() + "发送命令hex: " + c.frame + "\n") << c.text;
  }
}

TEST_F(Send, RequestTextThatIsNotWholeHexBytesIsRefusedBeforeTheDeviceIsTouched) {
  struct Case {
    const char* text;
    const char* problem;
  } cases[] = {
      {"0103 0001", "not a hex digit: \\x20 at position 5"},
      {"01030", "odd number of hex digits (5): every byte takes two"},
      {"01\n03", "not a hex digit: \\x0a at position 3"},
  };
  termios before = device.slaveSettings();
  for (const Case& c : cases) {
    ChildResult result = runTool({"send", c.text});
    EXPECT_EQ(result.status, 1) << c.text;
    EXPECT_EQ(result.out, device.settingsLine()) << "no frame line for " << c.text;
    EXPECT_EQ(logMessages(result),
              std::vector<std::string>{
                  std::string("send: the request must be hex digits in pairs: ") + c.problem});
  }
  EXPECT_EQ(device.receive(1, 100ms), "") << "nothing reached the line";
  termios after = device.slaveSettings();
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// Bytes typed with blanks, as other tools take them, would put only the first word on the bus.
TEST_F(Send, ARequestTypedAsSeveralWordsIsRefusedBeforeTheDeviceIsTouched) {
  struct Case {
    std::vector<std::string> args;
    bool refused;
  } cases[] = {
      {{"send", "01", "03", "00", "00", "00", "02"}, true},
      {{"send", "0103", "00000001"}, true},
      {{"send", "010300000001", "extra", "0A"}, true},
      {{"send", "01", "0x03", "0x00", "0x00", "0x00", "0x02"}, true},
      {{"send", "010300000001", "0x"}, false},
      {{"send", "010300000001", "extra"}, false},
      {{"send", "010300000001", "zz"}, false},
      {{"send", "010300000001", ""}, false},
  };
  termios before = device.slaveSettings();
  for (const Case& c : cases) {
    std::string words;
    for (const std::string& word : c.args) words += word + " ";
    ChildProcess tool = startTool(c.args);
    if (c.refused) {
      ChildResult result = tool.finish(10s);
      EXPECT_EQ(result.status, 1) << words;
      EXPECT_EQ(result.out, device.settingsLine()) << "no frame line for " << words;
      EXPECT_EQ(logMessages(result),
                std::vector<std::string>{"send: the request is one word of hex digits without "
                                         "blanks, e.g. mbrtu send 010300000002"});
      EXPECT_EQ(device.receive(1, 100ms), "") << "nothing reached the line for " << words;
      termios after = device.slaveSettings();
      EXPECT_EQ(after.c_lflag, before.c_lflag) << words;
    } else {
      EXPECT_EQ(hexFromBytes(device.receive(8, 10s)), "010300000001840a") << words;
      device.send(frameOf("0103020001"));
      EXPECT_EQ(tool.finish(10s).status, 0) << words;
    }
  }
}

TEST_F(Send, NoAnswerWaitsFiveSecondsThenSaysSo) {
  Clock::time_point started = Clock::now();
  ChildProcess tool = startTool({"send", "0103000a0001"});
  device.receive(8, 10s);
  ChildResult result = tool.finish(20s);
  EXPECT_GE(Clock::now() - started, 5s) << "the wait must not end early";
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(logMessages(result), (std::vector<std::string>{"serial: timeout", "Rx: "}));
}

// Answers that arrive in pieces are still logged whole, in one line; the pauses between pieces
// are shorter than the 50 ms gap that ends an answer whose CRC does not check yet.
TEST_F(Send, AnAnswerInPiecesIsLoggedWhole) {
  struct Case {
    const char* request;
    std::vector<std::string> pieces;  // hex, the last with the CRC appended
  } cases[] = {
      // Read holding registers: the length from the byte count.
      {"010300000002", {"01", "03", "04000a", "000b"}},
      // A user-defined code: ends once quiet after a valid CRC.
      {"0141", {"0141aa", "bbcc"}},
      // Write multiple registers: 8 bytes.
      {"011000010002040001000a", {"01100001", "0002"}},
  };
  for (const Case& c : cases) {
    std::string hex;
    for (const std::string& piece : c.pieces) hex += piece;
    std::string answer = frameOf(hex);
    std::vector<size_t> cuts;
    for (size_t i = 0; i + 1 < c.pieces.size(); ++i) {
      cuts.push_back((cuts.empty() ? 0 : cuts.back()) + c.pieces[i].size() / 2);
    }
    ChildProcess tool = startTool({"send", c.request});
    device.receive(frameOf(c.request).size(), 10s);
    device.line().sendInPieces(answer, cuts, 15ms);
    ChildResult result = tool.finish(10s);
    EXPECT_EQ(logMessages(result), std::vector<std::string>{"Rx: " + hexFromBytes(answer)}) << hex;
  }
}

TEST_F(Send, ACompleteAnswerEndsTheReadAndLaterBytesAreNotPartOfIt) {
  ChildProcess tool = startTool({"send", "010300000001"});
  device.receive(8, 10s);
  device.send(frameOf("0103020007"));
  ASSERT_TRUE(tool.waitForErrLines(1, 4s)) << "a complete answer ends the wait well before 5 s";
  device.send("\xff\xfe");
  ChildResult result = tool.finish(10s);
  EXPECT_EQ(logMessages(result),
            std::vector<std::string>{"Rx: " + hexFromBytes(frameOf("0103020007"))});
}

// An adapter that hears its own sending puts a copy of the frame before the answer. The copy stays
// in the logged bytes and the answer is read after it; for function codes whose answer repeats
// the request, the copy is the answer when nothing follows it.
TEST_F(Send, AnEchoingAdapterIsReadPastItsCopyOfTheFrame) {
  struct Case {
    const char* name;
    const char* request;
    std::string answer;
    std::vector<size_t> cuts;  // where the echo and the answer are cut into pieces
    std::chrono::milliseconds gap;
    bool timesOut;  // no answer after the echo: the whole 5 s wait, then "serial: timeout"
  } cases[] = {
      {"fc 3, one write", "010300000001", frameOf("0103022a2b"), {}, 0ms, false},
      // The echo itself in pieces: a prefix of the frame is not judged as an answer yet.
      {"fc 3, pieces", "010300000001", frameOf("0103022a2b"), {2, 5, 8, 10}, 15ms, false},
      // The device takes its time after the echo, far past the quiet gap after a valid CRC.
      {"fc 3, late answer", "010300000001", frameOf("0103022a2b"), {8}, 300ms, false},
      // 01 03 03 ... passes for a complete fc-3 answer of 3 data bytes, CRC and all.
      {"echo like an answer", "010303000001", frameOf("010302000a"), {8}, 100ms, false},
      {"exception after echo", "010300000001", frameOf("018302"), {8}, 20ms, false},
      {"echo, no answer", "010300000001", "", {}, 0ms, true},
      {"echo in pieces, no answer", "010300000001", "", {4}, 15ms, true},
      // Write single register and diagnostics answer with a copy of the request: that is all.
      {"fc 6, copy only", "010600010003", "", {}, 0ms, false},
      {"fc 8, copy only", "010800000000", "", {}, 0ms, false},
      // So do write file record and mask write register.
      {"fc 21, copy only", "01150d0600040007000206af04be100d", "", {}, 0ms, false},
      {"fc 22, copy only", "0116000400f20025", "", {}, 0ms, false},
  };
  for (const Case& c : cases) {
    std::string frame = frameOf(c.request);
    Clock::time_point started = Clock::now();
    ChildProcess tool = startTool({"send", c.request});
    std::string echo = device.receive(frame.size(), 10s);
    EXPECT_EQ(echo, frame) << c.name;
    device.line().sendInPieces(echo + c.answer, c.cuts, c.gap);
    ChildResult result = tool.finish(15s);
    Clock::duration took = Clock::now() - started;
    EXPECT_EQ(result.status, 0) << c.name;
    std::vector<std::string> expected;
    if (c.timesOut) expected.push_back("serial: timeout");
    expected.push_back("Rx: " + hexFromBytes(frame + c.answer));
    EXPECT_EQ(logMessages(result), expected) << c.name;
    if (c.timesOut) {
      EXPECT_GE(took, 5s) << c.name << ": the wait for the answer must not end early";
    } else {
      EXPECT_LT(took, 4s) << c.name << ": a complete answer ends the wait well before 5 s";
    }
  }
}

// The answer to a write of multiple registers repeats the request's first six bytes; here its CRC
// (02 6c) is also the request's next two bytes, so the whole answer matches the start of the
// frame. With no echo on the line it is the answer, logged alone.
TEST_F(Send, AnAnswerThatMatchesTheStartOfTheFrameIsTheAnswer) {
  ChildProcess tool = startTool({"send", "011008100001026c34"});
  ASSERT_EQ(hexFromBytes(device.receive(11, 10s)), hexFromBytes(frameOf("011008100001026c34")));
  device.send(frameOf("011008100001"));
  ChildResult result = tool.finish(10s);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(logMessages(result), std::vector<std::string>{"Rx: 011008100001026c"});
}

// A transceiver turning round puts a stray byte on the line just after the request. The answer
// begins with the unit address; what comes before it stays in the Rx line but neither is the
// answer nor ends the wait for it, with or without an echo.
TEST_F(Send, LineNoiseBeforeTheAnswerStaysInTheLineButDoesNotEndTheWait) {
  const std::string frame = frameOf("010300000001"), answer = frameOf("0103022a2b");
  const std::string zero(1, '\0');
  expectWholeLines({
      {"stray byte, late answer", "010300000001", {{1ms, zero}, {100ms, answer}}, false},
      {"stray byte, echo, late answer",
       "010300000001",
       {{1ms, zero}, {0ms, frame}, {100ms, answer}},
       false},
      {"echo, stray byte, late answer",
       "010300000001",
       {{0ms, frame}, {1ms, "\xff"}, {100ms, answer}},
       false},
      {"stray byte, silence", "010300000001", {{1ms, zero}}, true},
  });
}

// Radio modems, cellular and serial-to-Ethernet gateways pause inside a frame. An answer whose
// function code fixes its length is not over before that length has come, however long the
// pause; only the deadline ends it.
TEST_F(Send, APauseInsideAnAnswerOfAFixedLengthDoesNotCutIt) {
  const std::string read = frameOf("0103022a2b");
  expectWholeLines({
      {"after the byte count",
       "010300000001",
       {{0ms, read.substr(0, 3)}, {300ms, read.substr(3)}},
       false},
      {"before the byte count",
       "010300000001",
       {{0ms, read.substr(0, 2)}, {300ms, read.substr(2)}},
       false},
      {"exception",
       "010300000001",
       {{0ms, bytesFromHex("0183")}, {300ms, frameOf("018302").substr(2)}},
       false},
      {"write multiple registers",
       "011000010002040001000a",
       {{0ms, bytesFromHex("01100001")}, {300ms, frameOf("011000010002").substr(4)}},
       false},
      {"cut for good", "010300000001", {{0ms, read.substr(0, 3)}}, true},
  });
}

// Transceivers turning round put bytes such as 00, 80, fe or ff on the line: units 128 to 254 and
// 255 (and unit 1 after its own address) could take one for the start of their answer. Every answer
// repeats the request's function code, or its exception form, after the unit address.
TEST_F(Send, AStrayByteEqualToTheUnitAddressIsNoiseUnlessTheFunctionCodeFollows) {
  expectWholeLines({
      {"unit 1, stray 01, late answer",
       "010300000001",
       {{1ms, "\x01"}, {100ms, frameOf("0103022a2b")}},
       false},
      {"unit 255, stray ff, late answer",
       "ff0300000001",
       {{1ms, "\xff"}, {100ms, frameOf("ff03022a2b")}},
       false},
      {"unit 254, stray fe, late exception",
       "fe0600010003",
       {{1ms, "\xfe"}, {100ms, frameOf("fe8602")}},
       false},
  });
}

// The answer to a write of a single coil or register repeats the request, and so does an
// echoing adapter's copy of it: bytes that follow the first copy soon show it was the echo, and
// are the device's answer, its own copy or an exception.
TEST_F(Send, AWriteAnswerBehindItsEchoIsRead) {
  const std::string writeRegister = frameOf("010600010003"), writeCoil = frameOf("0105000bff00");
  expectWholeLines({
      {"echo, exception", "010600010003", {{0ms, writeRegister}, {30ms, frameOf("018602")}}, false},
      {"echo, the device's copy",
       "010600010003",
       {{0ms, writeRegister}, {30ms, writeRegister}},
       false},
      {"write coil: echo, exception",
       "0105000bff00",
       {{0ms, writeCoil}, {30ms, frameOf("018502")}},
       false},
      {"echo, stray byte, exception",
       "010600010003",
       {{0ms, writeRegister}, {20ms, "\xff"}, {20ms, frameOf("018602")}},
       false},
  });
}

TEST_F(Send, InputWaitingBeforeTheRequestIsNotTakenForTheAnswer) {
  device.send("\xde\xad\xbe\xef");
  ChildProcess tool = startTool({"send", "010300000001"});
  device.receive(8, 10s);
  device.send(frameOf("0103020001"));
  ChildResult result = tool.finish(10s);
  EXPECT_EQ(logMessages(result),
            std::vector<std::string>{"Rx: " + hexFromBytes(frameOf("0103020001"))});
}

TEST_F(Send, ARequestLargerThanTheDriverBufferGoesOutWhole) {
  std::string request;
  for (int i = 0; i < 20000; ++i) request.push_back(static_cast<char>(i * 7));
  std::string frame = frameOf(hexFromBytes(request));
  ChildProcess tool = startTool({"send", hexFromBytes(request)});
  std::string wire = device.receive(frame.size(), 20s);
  EXPECT_EQ(wire.size(), frame.size());
  EXPECT_TRUE(wire == frame) << "the bytes on the line differ from the frame";
  device.send(frameOf("018302"));
  ChildResult result = tool.finish(10s);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, device.settingsLine() + "发送命令hex: " + hexFromBytes(frame) + "\n");
}

}  // namespace
