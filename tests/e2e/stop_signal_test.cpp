// The signals that end the commands from outside (Ctrl-C at a terminal, systemctl stop, a closed
// terminal, Ctrl-\): what came is logged, the device gets its former settings back, and the
// process ends by that same signal, as shells and service managers expect.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include "frames.h"
#include "pty_device.h"
#include "tool_runner.h"

namespace {

using namespace std::chrono_literals;

// What the tool said, without the line qemu's user emulation adds when the program it runs ends
// by a signal that dumps core ("qemu: uncaught target signal 3 (Quit) - core dumped").
ChildResult withoutTheEmulatorsLine(ChildResult result) {
  const std::string emulator = "qemu: uncaught target signal ";
  size_t at = result.err.find(emulator);
  if (at != std::string::npos && (at == 0 || result.err[at - 1] == '\n')) {
    result.err.erase(at, result.err.find('\n', at) + 1 - at);
  }
  return result;
}

class StopSignal : public PtyTest, public ::testing::WithParamInterface<int> {
 protected:
  // The device as another program left it: 1800 bit/s, canonical, echoing.
  void SetUp() override {
    termios settings = device.slaveSettings();
    cfsetispeed(&settings, B1800);
    cfsetospeed(&settings, B1800);
    settings.c_lflag |= ICANON | ECHO;
    device.setSlaveSettings(settings);
    former = device.slaveSettings();
  }

  termios former{};
};

TEST_P(StopSignal, DuringSendLogsWhatCameAndPutsTheFormerSettingsBack) {
  ChildProcess tool = startTool({"send", "010300000001"});
  ASSERT_EQ(device.receive(8, 10s), frameOf("010300000001"));
  device.send(frameOf("0103022a2b").substr(0, 3));  // an answer begun, awaited whole
  ChildResult result = withoutTheEmulatorsLine(tool.stop(GetParam()));
  EXPECT_EQ(result.status, 128 + GetParam()) << "ended by the signal itself: " << result.err;
  EXPECT_EQ(logMessages(result), std::vector<std::string>{"Rx: 010302"});
  EXPECT_TRUE(sameSettings(device.slaveSettings(), former)) << "the former settings are back";
}

TEST_P(StopSignal, DuringReadPutsTheFormerSettingsBack) {
  ChildProcess tool = startTool({"read"});
  ASSERT_TRUE(device.waitForPortSetUp()) << "the tool set up no port";
  device.send("\x01\x02");
  ASSERT_TRUE(tool.waitForErrLines(1, 10s));
  ChildResult result = withoutTheEmulatorsLine(tool.stop(GetParam()));
  EXPECT_EQ(result.status, 128 + GetParam()) << "ended by the signal itself: " << result.err;
  EXPECT_EQ(logMessages(result), std::vector<std::string>{"Rx: 0102"});
  EXPECT_TRUE(sameSettings(device.slaveSettings(), former)) << "the former settings are back";
}

class StopSignals : public PtyTest {};

// A signal the tool was started with ignored (nohup, a background job) stays ignored: it neither
// ends the tool nor cuts its waits.
TEST_F(StopSignals, IgnoredAtStartStayIgnored) {
  ChildProcess tool = startTool({"read"}, {}, {}, {.before = {"nohup"}});
  ASSERT_TRUE(device.waitForPortSetUp()) << "the tool set up no port";
  tool.signal(SIGHUP);
  device.send("\x01\x02");
  ASSERT_TRUE(tool.waitForErrLines(1, 10s)) << "the monitor goes on after the hang-up";
  ChildResult result = tool.stop(SIGTERM);
  EXPECT_EQ(result.status, 128 + SIGTERM);
  EXPECT_EQ(logMessages(result), std::vector<std::string>{"Rx: 0102"});
}

// While the device is away, no device holds settings of the tool's: a stop signal ends the wait
// for it to come back at once.
TEST_F(StopSignals, EndTheWaitForAVanishedDevice) {
  ChildProcess tool = startTool({"read"});
  ASSERT_TRUE(device.waitForPortSetUp()) << "the tool set up no port";
  // A batch logged shows the monitor reading, its port set up whole: the speed shows as soon as
  // the settings are set, before the tool has read them back (a while, under an emulator).
  device.send("\x01");
  ASSERT_TRUE(tool.waitForErrLines(1, 10s)) << "the monitor reads the device";
  device.hangUp();
  ASSERT_TRUE(tool.waitForErrLines(2, 10s)) << "the device is gone";
  std::chrono::steady_clock::time_point stopped = std::chrono::steady_clock::now();
  ChildResult result = withoutTheEmulatorsLine(tool.stop(SIGINT));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 4s) << "not at the next try to open it";
  EXPECT_EQ(result.status, 128 + SIGINT);
  EXPECT_EQ(logMessages(result),
            (std::vector<std::string>{
                "Rx: 01", "read: the device is gone (hang-up); opening it again every 5 s"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
