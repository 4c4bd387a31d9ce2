// The simulated line as the tool will meet it: requests written on the tool's end reach the
// device, its answers come back byte for byte, and its log shows both.
#include "sim_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "app/crc_modbus.h"
#include "app/hex.h"
#include "tool_runner.h"
#include "util/fd_io.h"

namespace {

Bytes frame(std::initializer_list<uint8_t> body) { return CheckSum(Bytes(body)); }

// The tool's end of the line, opened raw as the tool opens a serial port.
class ToolEnd {
 public:
  explicit ToolEnd(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << path;
    termios raw{};
    EXPECT_EQ(::tcgetattr(fd_, &raw), 0);
    ::cfmakeraw(&raw);
    EXPECT_EQ(::tcsetattr(fd_, TCSANOW, &raw), 0);
  }
  ~ToolEnd() { ::close(fd_); }

  void write(const Bytes& bytes) {
    Error written =
        writeAll(fd_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    EXPECT_FALSE(written) << written.message();
  }

  // What arrives until `size` bytes are there; less if 5 s pass first.
  Bytes read(size_t size) {
    Bytes got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < size) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      uint8_t chunk[512];
      ssize_t count = ::read(fd_, chunk, std::min(sizeof chunk, size - got.size()));
      if (count <= 0) break;
      got.insert(got.end(), chunk, chunk + count);
    }
    return got;
  }

 private:
  int fd_;
};

TEST(SimulatedLine, AnswersAReadOfHoldingRegistersByteForByteAndLogsTheExchange) {
  ScratchDir dir;
  SimDevice device;
  device.holding = "0=1234,1=0xBEEF";
  Result<std::unique_ptr<SimulatedLine>> line = SimulatedLine::start(dir.path(), device);
  ASSERT_FALSE(line.error) << line.error.message();

  ToolEnd tool(line.value->toolPath());
  Bytes request = frame({0x01, 0x03, 0x00, 0x00, 0x00, 0x02});
  Bytes answer = frame({0x01, 0x03, 0x04, 0x04, 0xd2, 0xbe, 0xef});
  tool.write(request);
  EXPECT_EQ(hexText(tool.read(answer.size())), hexText(answer));
  EXPECT_EQ(line.value->deviceLog(), "rx " + hexText(request) + "\ntx " + hexText(answer) + "\n");
}

TEST(SimulatedLine, KeepsItsTablesAcrossRequestsAndAnswersOnlyItsOwnUnit) {
  ScratchDir dir;
  SimDevice device;
  device.holding = "0=1234,1=0xBEEF";
  device.coils = "0=1,2=1";
  device.input = "99=0x0102";
  Result<std::unique_ptr<SimulatedLine>> line = SimulatedLine::start(dir.path(), device);
  ASSERT_FALSE(line.error) << line.error.message();

  // Steps run in order on one device. A step without an answer is followed by one whose answer
  // must be the very next bytes on the line: nothing came in between, and nothing was swallowed.
  struct Step {
    const char* what;
    Bytes request;
    Bytes answer;
  } steps[] = {
      {"coils 0..2", frame({0x01, 0x01, 0x00, 0x00, 0x00, 0x03}), frame({0x01, 0x01, 0x01, 0x05})},
      {"input register 99", frame({0x01, 0x04, 0x00, 0x63, 0x00, 0x01}),
       frame({0x01, 0x04, 0x02, 0x01, 0x02})},
      {"past the table: illegal data address", frame({0x01, 0x03, 0x00, 0x63, 0x00, 0x02}),
       frame({0x01, 0x83, 0x02})},
      {"write register 1", frame({0x01, 0x06, 0x00, 0x01, 0x00, 0xff}),
       frame({0x01, 0x06, 0x00, 0x01, 0x00, 0xff})},
      {"another unit", frame({0x02, 0x03, 0x00, 0x00, 0x00, 0x02}), {}},
      {"broadcast write of register 0", frame({0x00, 0x06, 0x00, 0x00, 0x00, 0x07}), {}},
      {"both writes kept", frame({0x01, 0x03, 0x00, 0x00, 0x00, 0x02}),
       frame({0x01, 0x03, 0x04, 0x00, 0x07, 0x00, 0xff})},
  };
  ToolEnd tool(line.value->toolPath());
  for (const Step& step : steps) {
    tool.write(step.request);
    if (!step.answer.empty()) {
      EXPECT_EQ(hexText(tool.read(step.answer.size())), hexText(step.answer)) << step.what;
    }
  }
}

TEST(SimulatedLine, TakesItsFramingAndUnitAndGivesTheToolAMatchingConfig) {
  ScratchDir dir;
  SimDevice device;
  device.unit = 17;
  device.baudRate = 19200;
  device.dataBits = 7;
  device.stopBits = 2;
  device.parity = 'E';
  device.discrete = "1=1";
  Result<std::unique_ptr<SimulatedLine>> line = SimulatedLine::start(dir.path(), device);
  ASSERT_FALSE(line.error) << line.error.message();

  EXPECT_EQ(line.value->configJson(),
            R"({"GateWay":"sim","Address":")" + dir.path() +
                R"(/tool.pty","BaudRate":19200,"DataBits":7,"StopBits":2,"Parity":"E"})");
  ToolEnd tool(line.value->toolPath());
  tool.write(frame({0x11, 0x02, 0x00, 0x00, 0x00, 0x02}));
  Bytes answer = frame({0x11, 0x02, 0x01, 0x02});
  EXPECT_EQ(hexText(tool.read(answer.size())), hexText(answer));
}

TEST(SimulatedLine, BytesSentTowardsTheToolArriveUnchangedAndUnseenByTheDevice) {
  ScratchDir dir;
  Result<std::unique_ptr<SimulatedLine>> line = SimulatedLine::start(dir.path());
  ASSERT_FALSE(line.error) << line.error.message();

  // Every byte value, so that no terminal translation (CR/LF, flow control, interrupt) hides.
  Bytes everyByte;
  for (int value = 0; value < 256; ++value) everyByte.push_back(static_cast<uint8_t>(value));
  ToolEnd tool(line.value->toolPath());
  Error sent = line.value->sendTowardsTool(everyByte);
  ASSERT_FALSE(sent) << sent.message();
  EXPECT_EQ(hexText(tool.read(everyByte.size())), hexText(everyByte));
  EXPECT_EQ(line.value->deviceLog(), "");
}

TEST(SimulatedLine, ADeviceThatCannotStartIsAnErrorWithItsMessage) {
  ScratchDir dir;
  SimDevice device;
  device.holding = "100=1";  // past the 100 registers
  Result<std::unique_ptr<SimulatedLine>> line = SimulatedLine::start(dir.path(), device);
  ASSERT_TRUE(line.error);
  EXPECT_NE(line.error.message().find("modbus_sim did not get ready: "), std::string::npos);
  EXPECT_NE(line.error.message().find("--holding 100=1"), std::string::npos)
      << line.error.message();
}

}  // namespace
