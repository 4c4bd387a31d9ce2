// The tool against libmodbus at the other end of the line: "send" to a libmodbus RTU server for
// each function code, "read" watching a libmodbus client poll that server, and both ends agreeing
// on several framings. Every expected frame is written here from the Modbus rules, CRC included,
// and checked with the tests' own CRC (frames.h), apart from the tool's table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "frames.h"
#include "pty_device.h"
#include "sim_line.h"
#include "tool_runner.h"
#include "util/error.h"
#include "util/fd_io.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// send: one request to the libmodbus server, its answer logged exactly as the server sent it.

// A request and the answer it must get, both whole frames in hex with their CRC.
struct Exchange {
  std::string request;
  std::string answer;
};

struct SendCase {
  const char* name;
  SimDevice device;
  Exchange exchange;
  // For a write: a read afterwards that shows the device's table changed. Empty for the others.
  Exchange readBack;
};

void PrintTo(const SendCase& c, std::ostream* out) { *out << c.name; }

// A device at unit 1, 9600 8N1, with one table set from a modbus_sim list and the others zero.
SimDevice withTable(std::string SimDevice::*table, const char* list) {
  SimDevice device;
  device.*table = list;
  return device;
}
SimDevice coilsTable(const char* list) { return withTable(&SimDevice::coils, list); }
SimDevice discreteTable(const char* list) { return withTable(&SimDevice::discrete, list); }
SimDevice holdingTable(const char* list) { return withTable(&SimDevice::holding, list); }
SimDevice inputTable(const char* list) { return withTable(&SimDevice::input, list); }

const SendCase kSendCases[] = {
    // Coils 0..9 are 1,0,1,1,0,0,0,0 | 1,1: packed from the lowest bit up, 0x0d then 0x03.
    {"ReadCoils", coilsTable("0=1,2=1,3=1,8=1,9=1"), {"01010000000abc0d", "0101020d03fd6d"}, {}},
    // Discrete inputs 1..5 are 1,0,0,1,1: 0b11001.
    {"ReadDiscreteInputs", discreteTable("1=1,4=1,5=1"), {"010200010005e9c9", "010201196042"}, {}},
    // Three registers, six bytes, each register high byte first.
    {"ReadHoldingRegisters",
     holdingTable("0=1234,1=0xBEEF,2=7"),
     {"01030000000305cb", "01030604d2beef0007ccfc"},
     {}},
    {"ReadInputRegisters",
     inputTable("10=0x1234,11=65535"),
     {"0104000a000251c9", "0104041234ffffbe82"},
     {}},
    // The answer to a single write repeats the request; coils 0..3 then read 1,0,0,1.
    {"WriteSingleCoil",
     coilsTable("0=1"),
     {"01050003ff007c3a", "01050003ff007c3a"},
     {"0101000000043dc9", "01010109918e"}},
    // Register 5 is written; its neighbour 4 is read along to show it untouched.
    {"WriteSingleRegister",
     holdingTable("4=0x1111"),
     {"01060005abcd276e", "01060005abcd276e"},
     {"01030004000285ca", "0103041111abcd11af"}},
    // Coils 20..29 from 0xcd 0x01; 21 and 29 start at 1 and must be cleared by the write.
    {"WriteMultipleCoils",
     coilsTable("21=1,29=1"),
     {"010f0014000a02cd01737c", "010f0014000a95c8"},
     {"01010014000afc09", "010102cd012cac"}},
    // Registers 1 and 2 are written; 0 and 3 around them keep their values.
    {"WriteMultipleRegisters",
     holdingTable("0=0x5555,1=9,2=9,3=0x6666"),
     {"01100001000204000a01029230", "0110000100021008"},
     {"0103000000044409", "0103085555000a01026666c666"}},
    // The device has 100 registers: address 200 is an illegal data address (exception 2).
    {"ExceptionIllegalDataAddress", {}, {"010300c8000105f4", "018302c0f1"}, {}},
    // A read of zero coils is an illegal data value (exception 3). For this one and the next,
    // libmodbus waits its response timeout (0.5 s) and empties its input before it answers.
    {"ExceptionIllegalDataValue", {}, {"0101000000003c0a", "0181030051"}, {}},
    // Function 0x41 is not one the device knows: illegal function (exception 1).
    {"ExceptionIllegalFunction", {}, {"0141c010", "01c101b050"}, {}},
};

// The line the tool logs after an exception answer (hex), naming the exceptions libmodbus gives;
// empty for any other answer.
std::string refusalOf(const std::string& answer) {
  std::string bytes = bytesFromHex(answer);
  if (!(bytes[1] & 0x80)) return "";
  const char* names[] = {"", "illegal function", "illegal data address", "illegal data value"};
  auto code = static_cast<uint8_t>(bytes[2]);
  return "the device refused the request: exception " + answer.substr(4, 2) + " (" +
         (code < std::size(names) ? names[code] : "a code libmodbus does not give") + ")";
}

class SendToLibmodbus : public SimLineTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendToLibmodbus, LogsTheServersAnswerByteForByte) {
  const SendCase& c = GetParam();
  ASSERT_TRUE(startLine(c.device));

  std::vector<std::pair<std::string, std::string>> done;
  for (const Exchange* exchange : {&c.exchange, &c.readBack}) {
    if (exchange->request.empty()) continue;
    const std::string& request = exchange->request;
    const std::string& answer = exchange->answer;
    ASSERT_TRUE(crcChecks(bytesFromHex(request))) << "the table's request " << request;
    ASSERT_TRUE(crcChecks(bytesFromHex(answer))) << "the table's answer " << answer;

    // The tool is given the request without its CRC and must add the same one.
    ChildResult result = runTool({"send", request.substr(0, request.size() - 4)});
    std::vector<std::string> expected{"Rx: " + answer};
    std::string refusal = refusalOf(answer);
    if (!refusal.empty()) expected.push_back(refusal);
    EXPECT_EQ(result.status, refusal.empty() ? 0 : 2) << request;
    EXPECT_EQ(result.out, line->settingsLine() + "发送命令hex: " + request + "\n");
    EXPECT_EQ(logMessages(result), expected) << "for " << request;
    // What the device itself says it took and sent, frame by frame.
    done.emplace_back(request, answer);
    EXPECT_EQ(line->deviceLog(), deviceLogOf(done));
  }
}

INSTANTIATE_TEST_SUITE_P(Conformance, SendToLibmodbus, ::testing::ValuesIn(kSendCases),
                         [](const ::testing::TestParamInfo<SendCase>& info) {
                           return std::string(info.param.name);
                         });

// A request for a unit that is not on the line: the libmodbus server drops it, the tool waits its
// full 5 seconds and logs the timeout and an empty answer. The device then still answers its own
// unit, so the dropped frame left the line usable.
class ConformanceUnanswered : public SimLineTest {};

TEST_F(ConformanceUnanswered, ARequestForAnotherUnitWaitsFiveSecondsForNothing) {
  ASSERT_TRUE(startLine());

  Clock::time_point started = Clock::now();
  ChildResult result = runTool({"send", "020300000001"}, 30s);
  Clock::duration waited = Clock::now() - started;
  EXPECT_GE(waited, 5s) << "the wait must not end early";
  EXPECT_LT(waited, 20s) << "the wait must end";
  EXPECT_EQ(result.status, 3) << "no answer";
  EXPECT_EQ(result.out, line->settingsLine() + "发送命令hex: 0203000000018439\n");
  EXPECT_EQ(logMessages(result), (std::vector<std::string>{"serial: timeout", "Rx: "}));
  EXPECT_EQ(line->deviceLog(), "") << "the device took no request for its unit";

  result = runTool({"send", "010300000002"});
  EXPECT_EQ(logMessages(result), std::vector<std::string>{"Rx: 01030400000000fa33"});
  EXPECT_EQ(line->deviceLog(), deviceLogOf({{"010300000002c40b", "01030400000000fa33"}}));
}

// ---------------------------------------------------------------------------------------------
// read: watching a line on which a libmodbus client polls the libmodbus server.

// A tap on the line between a client and the device. It passes every byte from the client's pty
// to the device's end and back, and copies each, in the order it passed them, to the watched pty
// where the tool listens. What it passed is the record of the wire, kept apart from the tool.
class Tap {
 public:
  Tap(int clientFd, int deviceFd, int watchFd)
      : clientFd_(clientFd), deviceFd_(deviceFd), watchFd_(watchFd) {
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
    thread_ = std::thread([this] { run(); });
  }
  ~Tap() {
    stop();
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
  }

  // Stops passing bytes and gives every byte passed, in order.
  const std::string& stop() {
    if (thread_.joinable()) {
      (void)!::write(stopPipe_[1], "", 1);
      thread_.join();
    }
    return record_;
  }
  // Empty unless the tap failed; read after stop().
  const std::string& failure() const { return failure_; }

 private:
  void run() {
    for (;;) {
      pollfd fds[3] = {{stopPipe_[0], POLLIN, 0}, {clientFd_, POLLIN, 0}, {deviceFd_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        failure_ = "poll: " + systemErrorText(errno);
        return;
      }
      if (fds[0].revents) return;
      for (int side = 1; side <= 2; ++side) {
        if (!fds[side].revents) continue;
        char chunk[4096];
        ssize_t got = ::read(fds[side].fd, chunk, sizeof chunk);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {
          failure_ = std::string(side == 1 ? "client" : "device") +
                     " end: " + (got == 0 ? "hung up" : systemErrorText(errno));
          return;
        }
        std::string_view bytes(chunk, static_cast<size_t>(got));
        record_.append(bytes);
        // The watcher first: once the peer has the bytes, the test may stop the tap.
        for (int to : {watchFd_, side == 1 ? deviceFd_ : clientFd_}) {
          if (Error written = writeAll(to, bytes)) {
            failure_ = "write: " + written.message();
            return;
          }
        }
      }
    }
  }

  int clientFd_, deviceFd_, watchFd_;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
  std::string record_;
  std::string failure_;
};

// Cuts a stream of requests and answers, alternating from a request on, into frames by the
// lengths the function codes fix. What cannot be cut (an unknown code, a short end) is left
// whole as the last piece.
std::vector<std::string> framesOf(const std::string& stream) {
  std::vector<std::string> frames;
  size_t at = 0;
  bool request = true;
  while (at < stream.size()) {
    size_t left = stream.size() - at;
    auto byteAt = [&](size_t offset) {
      return offset < left ? static_cast<uint8_t>(stream[at + offset]) : 0;
    };
    uint8_t function = byteAt(1);
    size_t size = 0;
    if (request) {
      if (function >= 1 && function <= 6) size = 8;                // address, quantity or value
      if (function == 15 || function == 16) size = 9 + byteAt(6);  // ... count, data
    } else {
      if (function & 0x80) size = 5;                             // exception code
      if (function >= 1 && function <= 4) size = 5 + byteAt(2);  // count, data
      if (function == 5 || function == 6 || function == 15 || function == 16) size = 8;
    }
    if (left < 3 || size == 0 || size > left) size = left;
    frames.push_back(stream.substr(at, size));
    at += size;
    request = !request;
  }
  return frames;
}

class ConformanceWatch : public SimLineTest {};

TEST_F(ConformanceWatch, RxLinesJoinedAreTheWireTrafficOfALibmodbusClientAndServer) {
  constexpr int kRounds = 45;  // five times each of the nine requests of modbus_poll
  SimDevice device;
  device.coils = "1=1,12=1";
  device.discrete = "0=1,6=1";
  device.holding = "0=0x1234,3=0xFFFF";
  device.input = "2=0xABCD";
  ASSERT_TRUE(startLine(device));

  // The client's end is a pty of its own; the tap joins it to the line and copies to the tool.
  PtyDevice client;
  PtyDevice watched;
  LineEnd lineEnd = LineEnd::openRaw(line->toolPath());

  dir.write("config.json", watched.config());
  ChildProcess tool = startTool(dir.path(), {"read"});
  // The traffic starts once the tool has set up its port, so that it watches the exchanges as
  // they happen instead of finding them all waiting.
  ASSERT_TRUE(watched.waitForPortSetUp()) << "the tool set up no port";
  std::string wire;
  {
    Tap tap(client.line().fd(), lineEnd.fd(), watched.line().fd());
    ChildResult poll = ChildProcess({MODBUS_POLL_BINARY, "--device", client.path(), "--rounds",
                                     std::to_string(kRounds)})
                           .finish(60s);
    EXPECT_EQ(poll.status, 0) << poll.err;
    EXPECT_EQ(poll.out, "done " + std::to_string(kRounds) + "\n");
    wire = tap.stop();
    EXPECT_EQ(tap.failure(), "");
  }

  // The tool catches up with the wire (slowly under an emulator); a silent spell of 5 s adds a
  // timeout line and an empty Rx line, which carry no bytes.
  std::string joined;
  bool otherLines = false;
  auto gather = [&] {
    std::vector<std::string> messages = logMessagesSoFar(tool.err());
    joined = rxHexJoined(messages);
    for (const std::string& message : messages) {
      if (message.rfind("Rx: ", 0) != 0 && message != "serial: timeout") {
        otherLines = true;
        ADD_FAILURE() << "unexpected log line: " << message;
      }
    }
  };
  Clock::time_point deadline = Clock::now() + 30s;
  for (gather(); joined.size() < 2 * wire.size() && !otherLines && Clock::now() < deadline;
       gather()) {
    tool.collectFor(100ms);
  }
  tool.stop(SIGTERM);

  EXPECT_EQ(joined, hexFromBytes(wire)) << "the Rx lines joined differ from the wire";
  std::vector<std::string> frames = framesOf(bytesFromHex(joined));
  EXPECT_EQ(frames.size(), 2u * kRounds);
  std::vector<std::pair<std::string, std::string>> exchanges;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(crcChecks(frames[i])) << "frame " << i << ": " << hexFromBytes(frames[i]);
    if (i % 2 == 0) exchanges.emplace_back(hexFromBytes(frames[i]), "");
    if (i % 2 == 1) exchanges.back().second = hexFromBytes(frames[i]);
  }
  // The frames are the ones the device took and gave, in its own record.
  EXPECT_EQ(deviceLogOf(exchanges), line->deviceLog());
}

// ---------------------------------------------------------------------------------------------
// Framing: the tool's config.json and the device's libmodbus settings agree at several speeds,
// parities and stop bits. A pty keeps no parity or character-size bits and passes bytes at any
// speed, so this checks that each setting travels the tool's settings path to a working exchange,
// not the electrical framing.

struct Framing {
  int baudRate;
  char parity;
  int stopBits;
};

void PrintTo(const Framing& f, std::ostream* out) {
  *out << f.baudRate << " 8" << f.parity << f.stopBits;
}

class SendInFraming : public SimLineTest, public ::testing::WithParamInterface<Framing> {};

TEST_P(SendInFraming, BothEndsAgreeAndTheAnswerComesBack) {
  const Framing& framing = GetParam();
  SimDevice device;
  device.baudRate = framing.baudRate;
  device.parity = framing.parity;
  device.stopBits = framing.stopBits;
  device.holding = "0=0x0102,1=0x0304";
  ASSERT_TRUE(startLine(device));

  ChildResult result = runTool({"send", "010300000002"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "{sim " + line->toolPath() + " " + std::to_string(framing.baudRate) +
                            " 8 " + std::to_string(framing.stopBits) + " " + framing.parity +
                            "}\n发送命令hex: 010300000002c40b\n");
  EXPECT_EQ(logMessages(result), std::vector<std::string>{"Rx: 010304010203045b3c"});
  EXPECT_EQ(line->deviceLog(), deviceLogOf({{"010300000002c40b", "010304010203045b3c"}}));
}

INSTANTIATE_TEST_SUITE_P(Conformance, SendInFraming,
                         ::testing::Values(Framing{9600, 'N', 1}, Framing{19200, 'E', 1},
                                           Framing{115200, 'O', 1}, Framing{9600, 'N', 2},
                                           Framing{115200, 'N', 1}, Framing{19200, 'E', 2}),
                         [](const ::testing::TestParamInfo<Framing>& info) {
                           return "B" + std::to_string(info.param.baudRate) + "_8" +
                                  info.param.parity + std::to_string(info.param.stopBits);
                         });

}  // namespace
