// "send" against a device played on a pty: the frame line, the bytes on the wire, the answer, and
// the exit status that tells a script what came back.
#include <gtest/gtest.h>

#include <thread>

#include "frames.h"
#include "pty_device.h"
#include "tool_runner.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The exit statuses of send.
constexpr int kAnswered = 0, kRefused = 2, kNoAnswer = 3, kBroken = 4;

// What the device puts on the line after the request: `bytes` after a pause of `after`.
struct Piece {
  std::chrono::milliseconds after;
  std::string bytes;
};

// A request, the device's side of the line after it, and what the tool must make of it: its exit
// status, whether it waits its whole 5 s for an answer that never completes (then
// "serial: timeout" comes before the Rx line), and the line after the Rx line that says what is
// wrong with the answer, if anything. The Rx line holds every byte the device sent, in one line.
struct Exchange {
  const char* name;
  const char* request;
  std::vector<Piece> line;
  int status = kAnswered;
  bool timesOut = false;
  std::string verdict = "";
};

// Bytes `from` to `to` of the frame of `hex`: a piece of an echo or an answer.
std::string pieceOf(const std::string& hex, size_t from, size_t to = std::string::npos) {
  return frameOf(hex).substr(from, to == std::string::npos ? to : to - from);
}

class Send : public PtyTest {
 protected:
  // Runs each exchange and judges what the tool made of it; a completed answer ends the wait well
  // before 5 s.
  void expectExchanges(const std::vector<Exchange>& exchanges) {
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
      EXPECT_EQ(result.status, c.status) << c.name;
      std::vector<std::string> expected;
      if (c.timesOut) expected.push_back("serial: timeout");
      expected.push_back("Rx: " + hexFromBytes(sent));
      if (!c.verdict.empty()) expected.push_back(c.verdict);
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
  EXPECT_EQ(result.status, kAnswered);
  EXPECT_EQ(result.out, device.settingsLine() + "发送命令hex: 010300000001840a\n");
  EXPECT_EQ(logMessages(result),
            std::vector<std::string>{"Rx: " + hexFromBytes(frameOf("0103022a2b"))});
}

TEST_F(Send, TheFrameIsTheRequestInEitherCaseWithItsCrc) {
  ChildProcess tool = startTool({"send", "0A0b"});
  EXPECT_EQ(hexFromBytes(device.receive(4, 10s)), "0a0b46d7");
  device.send(frameOf("0a0b0001"));
  ChildResult result = tool.finish(10s);
  EXPECT_EQ(result.out, device.settingsLine() + "发送命令hex: 0a0b46d7\n");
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

// A Modbus RTU frame is 4 to 256 bytes with its CRC: an empty request would put ffff on the bus,
// a longer one a frame no device takes.
TEST_F(Send, ARequestNoModbusFrameCanHoldIsRefusedBeforeTheDeviceIsTouched) {
  struct Case {
    std::string text;
    const char* problem;
  } cases[] = {
      {"", "not 0"},
      {"01", "not 1"},
      {std::string(2 * 255, 'a'), "not 255"},
      {std::string(2 * 30000, '0'), "not 30000"},
  };
  termios before = device.slaveSettings();
  for (const Case& c : cases) {
    ChildResult result = runTool({"send", c.text});
    EXPECT_EQ(result.status, 1) << c.problem;
    EXPECT_EQ(result.out, device.settingsLine()) << "no frame line: " << c.problem;
    EXPECT_EQ(
        logMessages(result),
        std::vector<std::string>{
            std::string("send: the request must be 2 to 254 bytes before its CRC, ") + c.problem});
  }
  EXPECT_EQ(device.receive(1, 100ms), "") << "nothing reached the line";
  EXPECT_EQ(device.slaveSettings().c_lflag, before.c_lflag) << "the device was not touched";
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
      EXPECT_EQ(tool.finish(10s).status, kAnswered) << words;
    }
  }
}

// The status says what came back, and a line after the Rx line says what is wrong with an answer
// that came: a script that writes a set-point can tell that the write failed.
TEST_F(Send, TheExitStatusTellsWhatCameBack) {
  const std::string read = frameOf("0103022a2b");
  expectExchanges({
      {"answer", "010300000001", {{0ms, read}}, kAnswered},
      {"exception",
       "010600010003",
       {{0ms, frameOf("018602")}},
       kRefused,
       false,
       "the device refused the request: exception 02 (illegal data address)"},
      {"exception Modbus does not define",
       "010300000001",
       {{0ms, frameOf("01830c")}},
       kRefused,
       false,
       "the device refused the request: exception 0c (not defined by Modbus)"},
      {"nothing", "010300000001", {}, kNoAnswer, true},
      {"line noise alone", "010300000001", {{1ms, std::string(1, '\0')}}, kNoAnswer, true},
      {"a wrong CRC",
       "010300000001",
       {{0ms, bytesFromHex("0103022a2b0000")}},
       kBroken,
       false,
       "the answer does not check: its CRC is wrong"},
      {"cut short",
       "010300000001",
       {{0ms, read.substr(0, 3)}},
       kBroken,
       true,
       "the answer is cut short: 3 of its 7 bytes came"},
      {"cut before its byte count",
       "010300000001",
       {{0ms, read.substr(0, 2)}},
       kBroken,
       true,
       "the answer is cut short: only 2 bytes came"},
      // A broadcast (unit 0) is carried out by every device and answered by none.
      {"broadcast", "000600010003", {}, kAnswered, true},
  });
}

// An answer whose function code fixes its length and that checks at that length is the answer,
// whatever follows it in the same batch (a transceiver turning round, a second answer in one USB
// packet): the bytes after it stay in the Rx line and change neither the status nor the verdict.
TEST_F(Send, BytesAfterAWholeAnswerInTheSameBatchAreNotItsOwn) {
  const std::string read = frameOf("0103022a2b");
  expectExchanges({
      {"answer, stray byte", "010300000001", {{0ms, read + "\xff"}}, kAnswered},
      {"exception, stray byte",
       "010300000001",
       {{0ms, frameOf("018302") + "\xff"}},
       kRefused,
       false,
       "the device refused the request: exception 02 (illegal data address)"},
      {"two answers", "010300000001", {{0ms, read + read}}, kAnswered},
  });
}

// Line noise that fills the read buffer before any answer began ends the read at once, with no
// answer, and a line after the Rx line says why it ended before the wait did.
TEST_F(Send, NoiseThatFillsTheBufferIsNoAnswerAndSaysSo) {
  for (size_t noise : {1024u, 3000u}) {
    ChildProcess tool = startTool({"send", "010300000001"});
    ASSERT_EQ(device.receive(8, 10s), frameOf("010300000001"));
    device.send(std::string(noise, '\xff'));
    ChildResult result = tool.finish(15s);
    EXPECT_EQ(result.status, kNoAnswer) << noise;
    EXPECT_EQ(logMessages(result),
              (std::vector<std::string>{"Rx: " + std::string(2048, 'f'),
                                        "the read buffer filled (1024 bytes) before any answer "
                                        "began"}))
        << noise;
  }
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
    EXPECT_EQ(result.status, kAnswered) << hex;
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
// in the logged bytes and the answer is read after it, even when the copy itself pauses; for
// function codes whose answer repeats the request, the copy is the answer when nothing follows it.
TEST_F(Send, AnEchoingAdapterIsReadPastItsCopyOfTheFrame) {
  const std::string echo = frameOf("010300000001"), answer = frameOf("0103022a2b");
  expectExchanges({
      {"fc 3, one write", "010300000001", {{0ms, echo + answer}}},
      // The echo itself in pieces: a prefix of the frame is not judged as an answer yet.
      {"fc 3, pieces",
       "010300000001",
       {{0ms, echo.substr(0, 2)},
        {15ms, echo.substr(2, 3)},
        {15ms, echo.substr(5)},
        {15ms, answer.substr(0, 2)},
        {15ms, answer.substr(2)}}},
      // A pause inside the echo, however long, does not make its first bytes an answer (01 03 00
      // 00 00 would be a whole answer of no data with a wrong CRC).
      {"fc 3, a pause after the echo's fifth byte",
       "010300000001",
       {{0ms, echo.substr(0, 5)}, {100ms, echo.substr(5)}, {0ms, answer}}},
      {"fc 1, a pause after the echo's fifth byte",
       "01010000000a",
       {{0ms, pieceOf("01010000000a", 0, 5)},
        {100ms, pieceOf("01010000000a", 5)},
        {0ms, frameOf("0101020902")}}},
      {"fc 16, a pause after the echo's eighth byte",
       "011000010002040001000a",
       {{0ms, pieceOf("011000010002040001000a", 0, 8)},
        {100ms, pieceOf("011000010002040001000a", 8)},
        {0ms, frameOf("011000010002")}}},
      // The device takes its time after the echo, far past the quiet gap after a valid CRC.
      {"fc 3, late answer", "010300000001", {{0ms, echo}, {300ms, answer}}},
      // 01 03 03 ... passes for a complete fc-3 answer of 3 data bytes, CRC and all.
      {"echo like an answer",
       "010303000001",
       {{0ms, frameOf("010303000001")}, {100ms, frameOf("010302000a")}}},
      {"exception after echo",
       "010300000001",
       {{0ms, echo}, {20ms, frameOf("018302")}},
       kRefused,
       false,
       "the device refused the request: exception 02 (illegal data address)"},
      {"echo, no answer", "010300000001", {{0ms, echo}}, kNoAnswer, true},
      {"echo in pieces, no answer",
       "010300000001",
       {{0ms, echo.substr(0, 4)}, {15ms, echo.substr(4)}},
       kNoAnswer,
       true},
      // Write single register and diagnostics answer with a copy of the request: that is all.
      {"fc 6, copy only", "010600010003", {{0ms, frameOf("010600010003")}}},
      {"fc 8, copy only", "010800000000", {{0ms, frameOf("010800000000")}}},
      // So do write file record and mask write register.
      {"fc 21, copy only",
       "01150d0600040007000206af04be100d",
       {{0ms, frameOf("01150d0600040007000206af04be100d")}}},
      {"fc 22, copy only", "0116000400f20025", {{0ms, frameOf("0116000400f20025")}}},
  });
}

// The answer to a write of multiple registers repeats the request's first six bytes; here its CRC
// (02 6c) is also the request's next two bytes, so the whole answer matches the start of the
// frame. With no echo on the line it is the answer, logged alone.
TEST_F(Send, AnAnswerThatMatchesTheStartOfTheFrameIsTheAnswer) {
  ChildProcess tool = startTool({"send", "011008100001026c34"});
  ASSERT_EQ(hexFromBytes(device.receive(11, 10s)), hexFromBytes(frameOf("011008100001026c34")));
  device.send(frameOf("011008100001"));
  ChildResult result = tool.finish(10s);
  EXPECT_EQ(result.status, kAnswered);
  EXPECT_EQ(logMessages(result), std::vector<std::string>{"Rx: 011008100001026c"});
}

// A transceiver turning round puts a stray byte on the line just after the request. The answer
// begins with the unit address; what comes before it stays in the Rx line but neither is the
// answer nor ends the wait for it, with or without an echo.
TEST_F(Send, LineNoiseBeforeTheAnswerStaysInTheLineButDoesNotEndTheWait) {
  const std::string frame = frameOf("010300000001"), answer = frameOf("0103022a2b");
  const std::string zero(1, '\0');
  expectExchanges({
      {"stray byte, late answer", "010300000001", {{1ms, zero}, {100ms, answer}}},
      {"stray byte, echo, late answer",
       "010300000001",
       {{1ms, zero}, {0ms, frame}, {100ms, answer}}},
      {"echo, stray byte, late answer",
       "010300000001",
       {{0ms, frame}, {1ms, "\xff"}, {100ms, answer}}},
      {"stray byte, silence", "010300000001", {{1ms, zero}}, kNoAnswer, true},
  });
}

// Radio modems, cellular and serial-to-Ethernet gateways pause inside a frame. An answer whose
// function code fixes its length is not over before that length has come, however long the
// pause; only the deadline ends it.
TEST_F(Send, APauseInsideAnAnswerOfAFixedLengthDoesNotCutIt) {
  const std::string read = frameOf("0103022a2b");
  expectExchanges({
      {"after the byte count", "010300000001", {{0ms, read.substr(0, 3)}, {300ms, read.substr(3)}}},
      {"before the byte count",
       "010300000001",
       {{0ms, read.substr(0, 2)}, {300ms, read.substr(2)}}},
      {"exception",
       "010300000001",
       {{0ms, bytesFromHex("0183")}, {300ms, pieceOf("018302", 2)}},
       kRefused,
       false,
       "the device refused the request: exception 02 (illegal data address)"},
      {"write multiple registers",
       "011000010002040001000a",
       {{0ms, bytesFromHex("01100001")}, {300ms, pieceOf("011000010002", 4)}}},
  });
}

// Transceivers turning round put bytes such as 00, 80, fe or ff on the line: units 128 to 254 and
// 255 (and unit 1 after its own address) could take one for the start of their answer. Every answer
// repeats the request's function code, or its exception form, after the unit address.
TEST_F(Send, AStrayByteEqualToTheUnitAddressIsNoiseUnlessTheFunctionCodeFollows) {
  expectExchanges({
      {"unit 1, stray 01, late answer",
       "010300000001",
       {{1ms, "\x01"}, {100ms, frameOf("0103022a2b")}}},
      {"unit 255, stray ff, late answer",
       "ff0300000001",
       {{1ms, "\xff"}, {100ms, frameOf("ff03022a2b")}}},
      {"unit 254, stray fe, late exception",
       "fe0600010003",
       {{1ms, "\xfe"}, {100ms, frameOf("fe8602")}},
       kRefused,
       false,
       "the device refused the request: exception 02 (illegal data address)"},
  });
}

// The answer to a write of a single coil or register repeats the request, and so does an
// echoing adapter's copy of it: any byte that follows the first copy soon, line noise included,
// shows it was the echo; the device's answer, its own copy or an exception, is then awaited.
TEST_F(Send, AWriteAnswerBehindItsEchoIsRead) {
  const std::string writeRegister = frameOf("010600010003"), writeCoil = frameOf("0105000bff00");
  const std::string refused = "the device refused the request: exception 02 (illegal data address)";
  expectExchanges({
      {"echo, exception",
       "010600010003",
       {{0ms, writeRegister}, {30ms, frameOf("018602")}},
       kRefused,
       false,
       refused},
      {"echo, the device's copy", "010600010003", {{0ms, writeRegister}, {30ms, writeRegister}}},
      {"write coil: echo, exception",
       "0105000bff00",
       {{0ms, writeCoil}, {30ms, frameOf("018502")}},
       kRefused,
       false,
       refused},
      {"echo, stray byte, exception",
       "010600010003",
       {{0ms, writeRegister}, {20ms, "\xff"}, {20ms, frameOf("018602")}},
       kRefused,
       false,
       refused},
      // The stray byte comes soon after the echo; the device's copy only after the 50 ms that
      // would have ended the wait after a copy alone.
      {"echo, stray byte, the device's copy 60 ms later",
       "0106006401f4",
       {{0ms, frameOf("0106006401f4")},
        {5ms, std::string(1, '\0')},
        {60ms, frameOf("0106006401f4")}}},
      {"echo, stray byte, nothing more",
       "0106006401f4",
       {{0ms, frameOf("0106006401f4")}, {5ms, std::string(1, '\0')}},
       kNoAnswer,
       true},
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

TEST_F(Send, TheLongestRequestGoesOutWhole) {
  std::string request;
  for (int i = 0; i < 254; ++i) request.push_back(static_cast<char>(i * 7));
  std::string frame = frameOf(hexFromBytes(request));
  ChildProcess tool = startTool({"send", hexFromBytes(request)});
  std::string wire = device.receive(frame.size(), 20s);
  EXPECT_EQ(wire.size(), 256u);
  EXPECT_TRUE(wire == frame) << "the bytes on the line differ from the frame";
  device.send(frameOf("008302"));
  ChildResult result = tool.finish(10s);
  EXPECT_EQ(result.out, device.settingsLine() + "发送命令hex: " + hexFromBytes(frame) + "\n");
}

// A line at a low speed, the device pacing its bytes at that speed as a UART would (a pty has
// none): the tool reckons with the configured speed, and the time the frame and its answer take
// on the line is no waiting time.
class SlowLine : public PtyTest {
 protected:
  struct Case {
    const char* name;
    int baud;
    const char* parity;
    int stopBits;
    std::string request;                   // hex
    std::chrono::milliseconds turnaround;  // the device's own time, after the frame has come
    std::string answer;                    // hex, without its CRC
  };

  // Start bit, 8 data bits, the parity bit and the stop bits, rounded up.
  static std::chrono::microseconds characterTime(const Case& c) {
    long long bits = 1 + 8 + 1 + c.stopBits;
    return std::chrono::microseconds((bits * 1000000 + c.baud - 1) / c.baud);
  }

  void configure(const Case& c) {
    dir.write("config.json", R"({"Address":")" + device.path() + R"(","BaudRate":)" +
                                 std::to_string(c.baud) + R"(,"DataBits":8,"StopBits":)" +
                                 std::to_string(c.stopBits) + R"(,"Parity":")" + c.parity +
                                 R"("})");
  }

  void expectWholeAnswers(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      configure(c);
      std::string frame = frameOf(c.request), answer = frameOf(c.answer);
      std::chrono::microseconds perCharacter = characterTime(c);
      ChildProcess tool = startTool({"send", c.request});
      ASSERT_EQ(device.receive(frame.size(), 10s), frame) << c.name;
      // The device hears the frame as long as it takes on the line, then takes its own time.
      std::this_thread::sleep_for(static_cast<int64_t>(frame.size()) * perCharacter + c.turnaround);
      device.line().sendPaced(answer, perCharacter);
      ChildResult result = tool.finish(30s);
      EXPECT_EQ(result.status, kAnswered) << c.name;
      EXPECT_EQ(logMessages(result), std::vector<std::string>{"Rx: " + hexFromBytes(answer)})
          << c.name;
    }
  }
};

std::string zeros(size_t bytes) { return std::string(2 * bytes, '0'); }

std::string pattern(size_t bytes) {
  std::string data;
  for (size_t i = 0; i < bytes; ++i) data.push_back(static_cast<char>(i * 13 + 1));
  return hexFromBytes(data);
}

// A write of 123 registers at 300 bit/s takes 9.3 s to leave: its answer comes after that.
TEST_F(SlowLine, TheFrameTakingItsTimeOnTheLineIsNoWaitingTime) {
  expectWholeAnswers({
      {"300 8E1, fc 16 of 123 registers", 300, "E", 1, "01100000007bf6" + zeros(246), 0ms,
       "01100000007b"},
  });
}

// 125 registers at 300 bit/s take 9.3 s to arrive; the largest fc 23 exchange at 1200 bit/s 8E2
// takes 2.55 s each way, with a device that takes 350 ms.
TEST_F(SlowLine, TheAnswerTakingItsTimeOnTheLineIsNoWaitingTime) {
  expectWholeAnswers({
      {"300 8E1, fc 3 of 125 registers", 300, "E", 1, "01030000007d", 0ms, "0103fa" + pattern(250)},
      {"1200 8E2, fc 23 at its largest", 1200, "E", 2, "01170000007d00000079f2" + pattern(242),
       350ms, "0117fa" + pattern(250)},
  });
}

TEST_F(SlowLine, ASilentDeviceTimesOutFiveSecondsAfterTheFrameHasLeft) {
  Case silent{"1200 8E2, a frame of 100 bytes", 1200, "E", 2, "0141" + zeros(96), 0ms, ""};
  configure(silent);
  Clock::time_point started = Clock::now();
  ChildProcess tool = startTool({"send", silent.request});
  ASSERT_EQ(device.receive(100, 10s).size(), 100u);
  ChildResult result = tool.finish(20s);
  // 100 bytes of 12 bits at 1200 bit/s: 1 s on the line.
  EXPECT_GE(Clock::now() - started, 6s) << "the wait must not end before 5 s after the frame";
  EXPECT_EQ(result.status, kNoAnswer);
  EXPECT_EQ(logMessages(result), (std::vector<std::string>{"serial: timeout", "Rx: "}));
}

}  // namespace
