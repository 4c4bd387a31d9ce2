// The simulated line as the tool will meet it: requests written on the tool's end reach the
// device, its answers come back byte for byte, and its log shows both.
#include "sim_line.h"

#include <gtest/gtest.h>

#include <chrono>

#include "frames.h"
#include "pty_device.h"
#include "tool_runner.h"

namespace {

using namespace std::chrono_literals;

class SimulatedLineTest : public SimLineTest {
 protected:
  // The tool's end of the line, opened raw as the tool opens a serial port.
  LineEnd toolEnd() const { return LineEnd::openRaw(line->toolPath()); }
};

TEST_F(SimulatedLineTest, AnswersAReadOfHoldingRegistersByteForByteAndLogsTheExchange) {
  SimDevice device;
  device.holding = "0=1234,1=0xBEEF";
  ASSERT_TRUE(startLine(device));

  LineEnd tool = toolEnd();
  std::string request = frameOf("010300000002");
  std::string answer = frameOf("01030404d2beef");
  tool.send(request);
  EXPECT_EQ(hexFromBytes(tool.receive(answer.size(), 5s)), hexFromBytes(answer));
  EXPECT_EQ(line->deviceLog(), deviceLogOf({{hexFromBytes(request), hexFromBytes(answer)}}));
}

TEST_F(SimulatedLineTest, KeepsItsTablesAcrossRequestsAndAnswersOnlyItsOwnUnit) {
  SimDevice device;
  device.holding = "0=1234,1=0xBEEF";
  device.coils = "0=1,2=1";
  device.input = "99=0x0102";
  ASSERT_TRUE(startLine(device));

  // Steps run in order on one device. A step without an answer is followed by one whose answer
  // must be the very next bytes on the line: nothing came in between, and nothing was swallowed.
  struct Step {
    const char* what;
    const char* request;  // hex, without the CRC
    const char* answer;   // likewise; empty when the device stays silent
  } steps[] = {
      {"coils 0..2", "010100000003", "01010105"},
      {"input register 99", "010400630001", "0104020102"},
      {"past the table: illegal data address", "010300630002", "018302"},
      {"write register 1", "0106000100ff", "0106000100ff"},
      {"another unit", "020300000002", ""},
      {"broadcast write of register 0", "000600000007", ""},
      {"both writes kept", "010300000002", "010304000700ff"},
  };
  LineEnd tool = toolEnd();
  for (const Step& step : steps) {
    tool.send(frameOf(step.request));
    if (*step.answer) {
      std::string answer = frameOf(step.answer);
      EXPECT_EQ(hexFromBytes(tool.receive(answer.size(), 5s)), hexFromBytes(answer)) << step.what;
    }
  }
}

TEST_F(SimulatedLineTest, TakesItsFramingAndUnitAndGivesTheToolAMatchingConfig) {
  SimDevice device;
  device.unit = 17;
  device.baudRate = 19200;
  device.dataBits = 7;
  device.stopBits = 2;
  device.parity = 'E';
  device.discrete = "1=1";
  ASSERT_TRUE(startLine(device));

  EXPECT_EQ(line->configJson(),
            R"({"GateWay":"sim","Address":")" + dir.path() +
                R"(/tool.pty","BaudRate":19200,"DataBits":7,"StopBits":2,"Parity":"E"})");
  EXPECT_EQ(line->settingsLine(), "{sim " + dir.path() + "/tool.pty 19200 7 2 E}\n");
  LineEnd tool = toolEnd();
  tool.send(frameOf("110200000002"));
  std::string answer = frameOf("11020102");
  EXPECT_EQ(hexFromBytes(tool.receive(answer.size(), 5s)), hexFromBytes(answer));
}

TEST_F(SimulatedLineTest, BytesSentTowardsTheToolArriveUnchangedAndUnseenByTheDevice) {
  ASSERT_TRUE(startLine());

  // Every byte value, so that no terminal translation (CR/LF, flow control, interrupt) hides.
  std::string everyByte;
  for (int value = 0; value < 256; ++value) everyByte.push_back(static_cast<char>(value));
  LineEnd tool = toolEnd();
  line->sendTowardsTool(everyByte);
  EXPECT_EQ(hexFromBytes(tool.receive(everyByte.size(), 5s)), hexFromBytes(everyByte));
  EXPECT_EQ(line->deviceLog(), "");
}

TEST_F(SimulatedLineTest, ADeviceThatCannotStartIsAnErrorWithItsMessage) {
  SimDevice device;
  device.holding = "100=1";  // past the 100 registers
  Result<std::unique_ptr<SimulatedLine>> line = SimulatedLine::start(dir.path(), device);
  ASSERT_TRUE(line.error);
  EXPECT_NE(line.error.message().find("modbus_sim did not get ready: "), std::string::npos);
  EXPECT_NE(line.error.message().find("--holding 100=1"), std::string::npos)
      << line.error.message();
}

}  // namespace
