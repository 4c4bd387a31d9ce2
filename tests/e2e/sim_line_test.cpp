// The simulated line as the tool will meet it: requests written on the tool's end reach the
// device, its answers come back byte for byte, and its log shows both.
#include "sim_line.h"

#include <gtest/gtest.h>

#include <unistd.h>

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

TEST_F(SimulatedLineTest, BytesATerminalWouldTranslatePassBothWaysUnchanged) {
  // CR, LF, XON, XOFF, ^C, ^\\, DEL and 0xff in the registers written and read back: a line left
  // cooked would drop, translate or act on some of them on the way in or out.
  ASSERT_TRUE(startLine());
  LineEnd tool = toolEnd();
  std::string write = frameOf("011000000004080d0a1113031c7fff");
  std::string written = frameOf("011000000004");
  tool.send(write);
  EXPECT_EQ(hexFromBytes(tool.receive(written.size(), 5s)), hexFromBytes(written));
  std::string read = frameOf("010300000004");
  std::string answer = frameOf("0103080d0a1113031c7fff");
  tool.send(read);
  EXPECT_EQ(hexFromBytes(tool.receive(answer.size(), 5s)), hexFromBytes(answer));
  EXPECT_EQ(line->deviceLog(), deviceLogOf({{hexFromBytes(write), hexFromBytes(written)},
                                            {hexFromBytes(read), hexFromBytes(answer)}}));
}

TEST_F(SimulatedLineTest, TheLineOutlivesAUserAndGoesWithTheDevice) {
  ASSERT_TRUE(startLine());
  std::string request = frameOf("010300000001");
  std::string answer = frameOf("0103020000");
  for (int user = 0; user < 2; ++user) {
    LineEnd tool = toolEnd();
    tool.send(request);
    EXPECT_EQ(hexFromBytes(tool.receive(answer.size(), 5s)), hexFromBytes(answer)) << user;
  }
  std::string link = line->toolPath();
  line.reset();
  EXPECT_NE(access(link.c_str(), F_OK), 0) << link << " is still there";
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

// The device's usage: asked for, on standard output with status 0; after bad arguments, the same
// text on standard error, after what was wrong, with status 2 and nothing on standard output.
TEST(SimulatedDeviceUsage, GoesToStandardOutputWhenAskedForAndToStandardErrorOnBadArguments) {
  ChildResult help = ChildProcess({MODBUS_SIM_BINARY, "--help"}).finish(10s);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: modbus_sim ", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");

  ChildResult shortHelp = ChildProcess({MODBUS_SIM_BINARY, "-h"}).finish(10s);
  EXPECT_EQ(shortHelp.status, 0);
  EXPECT_EQ(shortHelp.out, help.out);

  ScratchDir dir;
  const std::string pty = dir.path() + "/tool.pty";
  const std::vector<std::vector<std::string>> bad = {
      {},                                    // no line
      {"--bogus", "--pty", pty},             // an option it does not know
      {"--pty", pty, "--device", pty},       // two lines
      {"--pty", pty, "extra"},               // a word after the options
      {"--pty", pty, "--count", "0"},        // no entries
      {"--pty", pty, "--holding", "100=1"},  // a LIST: 100 entries, not the examples' 200
  };
  for (const std::vector<std::string>& args : bad) {
    std::vector<std::string> argv = {MODBUS_SIM_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildResult result = ChildProcess(argv).finish(10s);
    std::string what = ::testing::PrintToString(args);
    EXPECT_EQ(result.status, 2) << what;
    EXPECT_EQ(result.out, "") << what;
    EXPECT_TRUE(result.err.ends_with(help.out)) << what << ": " << result.err;
    EXPECT_NE(access(pty.c_str(), F_OK), 0) << what << ": the line was made all the same";
  }
}

}  // namespace
