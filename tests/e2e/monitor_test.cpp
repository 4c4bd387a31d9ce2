// "read" on a device played on a pty: every batch of bytes logged as hex, nothing lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "frames.h"
#include "pty_device.h"
#include "tool_runner.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Monitor : public PtyTest {};

TEST_F(Monitor, ASilentLineGivesATimeoutPairEveryFiveSeconds) {
  Clock::time_point started = Clock::now();
  ChildProcess tool = startTool({"read", "now"});
  ASSERT_TRUE(tool.waitForErrLines(2, 15s));
  EXPECT_GE(Clock::now() - started, 5s);
  EXPECT_EQ(logMessagesSoFar(tool.err()), (std::vector<std::string>{"serial: timeout", "Rx: "}));
  EXPECT_EQ(tool.out(), device.settingsLine());
  tool.stop(SIGINT);
}

TEST_F(Monitor, BytesWaitingTogetherAreOneLineOfAtMost1024) {
  // All in the driver before the first read: 1024, 1024 and the rest.
  std::string burst;
  for (int i = 0; i < 3000; ++i) burst.push_back(static_cast<char>(i % 251));
  device.send(burst);
  ChildProcess tool = startTool({"read"});
  ASSERT_TRUE(tool.waitForErrLines(3, 10s));
  EXPECT_EQ(logMessagesSoFar(tool.err()),
            (std::vector<std::string>{"Rx: " + hexFromBytes(burst.substr(0, 1024)),
                                      "Rx: " + hexFromBytes(burst.substr(1024, 1024)),
                                      "Rx: " + hexFromBytes(burst.substr(2048))}));
  // A frame written at once while the monitor waits is one line.
  device.send(frameOf("010300000001"));
  ASSERT_TRUE(tool.waitForErrLines(4, 10s));
  EXPECT_EQ(logMessagesSoFar(tool.err()).back(), "Rx: 010300000001840a");
  tool.stop(SIGTERM);
}

TEST_F(Monitor, AFloodIsLoggedWithNothingLostOrReordered) {
  // 64 MB natively; emulated, an eighth of it keeps the run short.
  std::string flood(underEmulator() ? 8 << 20 : 64 << 20, '\0');
  std::mt19937 random(7);
  for (char& byte : flood) byte = static_cast<char>(random());
  ChildProcess tool = startTool({"read"});
  std::thread writer([&] { device.send(flood); });

  // Take complete lines as they come; stop when all the hex is there or nothing more comes.
  std::string logged;
  size_t parsed = 0;
  Clock::time_point lastProgress = Clock::now();
  while (logged.size() < 2 * flood.size() && Clock::now() - lastProgress < 10s) {
    tool.collectFor(100ms);
    const std::string& err = tool.err();
    for (size_t end; (end = err.find('\n', parsed)) != std::string::npos; parsed = end + 1) {
      size_t at = err.find(" Rx: ", parsed);
      ASSERT_LT(at, end) << err.substr(parsed, 80);
      ASSERT_LE(end - at - 5, 2048u) << "a line holds at most 1024 bytes";
      logged.append(err, at + 5, end - at - 5);
      lastProgress = Clock::now();
    }
  }
  writer.join();
  tool.stop(SIGTERM);
  ASSERT_EQ(logged.size(), 2 * flood.size());
  EXPECT_TRUE(logged == hexFromBytes(flood)) << "the logged hex differs from the bytes sent";
}

// An unplugged adapter, or a line whose other end closed: the monitor says so in one line and
// nothing more while the device is away, opens the same path again every 5 s (here a link made
// anew to another pty, as a /dev/serial/by-id link is to an adapter plugged in again under a new
// name), says when it is back, and logs what comes from then on.
TEST_F(Monitor, AVanishedDeviceIsOpenedAgainOnceItsPathLeadsToADevice) {
  const std::string link = dir.path() + "/ttyBUS";
  ASSERT_EQ(::symlink(device.path().c_str(), link.c_str()), 0);
  std::string config = device.config();
  config.replace(config.find(device.path()), device.path().size(), link);
  dir.write("config.json", config);
  ChildProcess tool = startTool({"read"});
  ASSERT_TRUE(device.waitForPortSetUp()) << "the tool set up no port";
  device.send("\x01\x02");
  ASSERT_TRUE(tool.waitForErrLines(1, 10s));
  device.hangUp();
  ASSERT_TRUE(tool.waitForErrLines(2, 10s)) << tool.err();
  // The first try to open it again finds the old pty, whose other end is gone.
  tool.collectFor(6s);
  EXPECT_EQ(linesOf(tool.err()).size(), 2u) << "nothing while it is away: " << tool.err();

  PtyDevice back;
  const std::string next = link + ".new";
  ASSERT_EQ(::symlink(back.path().c_str(), next.c_str()), 0);
  ASSERT_EQ(::rename(next.c_str(), link.c_str()), 0);
  ASSERT_TRUE(back.waitForPortSetUp()) << "the tool did not open the device again";
  ASSERT_TRUE(tool.waitForErrLines(3, 10s)) << tool.err();
  back.send("\x03\x04");
  ASSERT_TRUE(tool.waitForErrLines(4, 10s)) << tool.err();
  EXPECT_EQ(logMessagesSoFar(tool.err()),
            (std::vector<std::string>{
                "Rx: 0102", "read: the device is gone (hang-up); opening it again every 5 s",
                "read: the device is back", "Rx: 0304"}));
  tool.stop(SIGTERM);
}

TEST_F(Monitor, AnotherReaderTakingTheBytesFirstIsNoEndOfInput) {
  ChildProcess tool = startTool({"read"});
  // Wait until the tool has set its port up, so that the rival reads raw bytes as it does.
  ASSERT_TRUE(device.waitForPortSetUp()) << "the tool set up no port";
  // A second reader on the same line, reading without pause, takes nearly every byte first;
  // the tool, woken for each byte, then finds nothing to read, which is not a device that went
  // away.
  int rival = ::open(device.path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rival, 0);
  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  std::thread rivalReader([&] {
    char byte[1];
    while (!done) {
      if (::read(rival, byte, sizeof byte) == 1) ++taken;
    }
  });
  for (int i = 0; i < 300; ++i) {
    device.send("\x55");
    std::this_thread::sleep_for(2ms);
  }
  done = true;
  rivalReader.join();
  ::close(rival);
  // Between them the two readers took every byte; the tool may still be logging its last ones.
  const std::string expected(2 * (300 - taken), '5');
  std::vector<std::string> lines;
  std::string logged;
  Clock::time_point caughtUp = Clock::now() + 10s;
  do {
    tool.waitForErrLines(lines.size() + 1, 100ms);
    lines = logMessagesSoFar(tool.err());
    logged = rxHexJoined(lines);
  } while (logged.size() < expected.size() && Clock::now() < caughtUp);
  for (const std::string& message : lines) {
    EXPECT_NE(message, "Rx: ") << "the tool took a lost race for the end of input";
  }
  EXPECT_EQ(logged, expected);
  tool.stop(SIGTERM);
}

}  // namespace
