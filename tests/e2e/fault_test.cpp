// Faults around the tool: a device that vanishes, output that cannot be written, a stopped
// process. Each has a defined end: no hang, no crash, a clear status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "pty_device.h"
#include "tool_runner.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Fault : public ::testing::Test {
 protected:
  void SetUp() override { dir.write("config.json", device.config()); }

  PtyDevice device;
  ScratchDir dir;
};

TEST_F(Fault, ADeviceThatVanishesDuringTheWaitEndsSendAtOnce) {
  Clock::time_point started = Clock::now();
  ToolProcess tool(dir.path(), {"send", "010300000001"});
  device.receive(8, 10s);
  device.hangUp();
  ToolResult result = tool.finish(10s);
  EXPECT_LT(Clock::now() - started, 4s) << "a hung-up line is end of input, not silence";
  EXPECT_EQ(result.status, 0);
  std::vector<std::string> messages = logMessages(result);
  // Nothing came; the settings cannot go back onto a line that is gone, and that is said too.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Rx: ", "serial: could not restore setting: input/output error"}));
}

TEST_F(Fault, OutputThatCannotBeWrittenIsAFailureAndNeverReachesTheLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Stream out, err;
    bool answer;  // whether the device answers a request
  } cases[] = {
      {"stdout closed", {"none"}, {Stream::kClosed, ""}, {}, false},
      {"stdout full", {"none"}, {Stream::kFile, "/dev/full"}, {}, false},
      {"stdout full, send", {"send", "0103"}, {Stream::kFile, "/dev/full"}, {}, false},
      {"stderr closed, send", {"send", "010300000001"}, {}, {Stream::kClosed, ""}, true},
      {"stderr full, send", {"send", "010300000001"}, {}, {Stream::kFile, "/dev/full"}, true},
      {"stderr closed, read", {"read"}, {}, {Stream::kClosed, ""}, true},
      {"stderr full, read", {"read"}, {}, {Stream::kFile, "/dev/full"}, true},
  };
  for (const Case& c : cases) {
    ToolProcess tool(dir.path(), c.args, c.out, c.err);
    std::string wire;
    if (c.answer) {
      wire = device.receive(c.args[0] == "send" ? 8 : 0, 10s);
      device.send(frameOf("0103020001"));
    }
    ToolResult result = tool.finish(15s);
    EXPECT_EQ(result.status, 1) << c.name;
    if (c.args[0] == "send" && c.answer) {
      EXPECT_EQ(hexFromBytes(wire), "010300000001840a") << c.name;
    }
    EXPECT_EQ(device.receive(1, 100ms), "")
        << c.name << ": nothing but the frame may reach the line";
  }
}

TEST_F(Fault, AFifoIsNoTerminal) {
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  dir.write("config.json", R"({"Address":")" + fifo + R"("})");
  ToolResult result = runTool(dir.path(), {"read"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(
      logMessages(result),
      (std::vector<std::string>{"serial: could not get setting: inappropriate ioctl for device",
                                "serial: could not set setting: inappropriate ioctl for device"}));
}

TEST_F(Fault, AStoppedAndContinuedWaitStillEndsFiveSecondsAfterItBegan) {
  Clock::time_point started = Clock::now();
  ToolProcess tool(dir.path(), {"send", "010300000001"});
  device.receive(8, 10s);
  std::this_thread::sleep_for(500ms);
  ::kill(tool.pid(), SIGSTOP);
  std::this_thread::sleep_for(3s);
  ::kill(tool.pid(), SIGCONT);
  ToolResult result = tool.finish(15s);
  Clock::duration took = Clock::now() - started;
  EXPECT_GE(took, 5s);
  // A wait started afresh after the stop would end near 8.5 s.
  EXPECT_LT(took, 7500ms);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(logMessages(result), (std::vector<std::string>{"serial: timeout", "Rx: "}));
}

}  // namespace
