// Opening the device: the settings that reach it, the settings put back, and every way to fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <thread>

#include "frames.h"
#include "pty_device.h"
#include "serial/terminal_settings.h"
#include "tool_runner.h"

namespace {

using namespace std::chrono_literals;

class SerialOpen : public PtyTest {};

// The tool's settings as the device sees them while `send` waits for an answer; the former
// settings must be back once it has ended.
TEST_F(SerialOpen, SendAppliesRawSettingsAndPutsTheFormerOnesBack) {
  struct Case {
    std::string config;  // with DEVICE for the path
    speed_t speed;
    // qemu's user emulation (7.2, qemu-arm and qemu-aarch64 alike) hands the terminal no speed
    // above 460800 bit/s: the device is set to 0 bit/s, the tool reads that back and refuses to
    // run at a speed not asked, with this message.
    const char* emulatorRefusal = nullptr;
  } cases[] = {
      {R"({"Address":"DEVICE","BaudRate":9600,"DataBits":8,"StopBits":1,"Parity":"N"})", B9600},
      {R"({"Address":"DEVICE","BaudRate":115200,"DataBits":7,"StopBits":2,"Parity":"O"})", B115200},
      {R"({"Address":"DEVICE","BaudRate":4000000,"DataBits":8,"StopBits":1,"Parity":"E"})",
       B4000000, "serial: could not set setting: the device runs at 0 bit/s, not 4000000"},
      // Refused on the ch341 driver, which runs it at 1200000; a pty has no driver and runs it.
      {R"({"Address":"DEVICE","BaudRate":1152000,"DataBits":8,"StopBits":1,"Parity":"N"})",
       B1152000, "serial: could not set setting: the device runs at 0 bit/s, not 1152000"},
      // Only the path: 19200 bit/s.
      {R"({"Address":"DEVICE"})", B19200},
  };
  for (const Case& c : cases) {
    termios former = device.slaveSettings();
    cfsetispeed(&former, B1200);
    cfsetospeed(&former, B1200);
    former.c_iflag |= IXON | ICRNL;
    former.c_lflag |= ECHO | ISIG;
    former.c_cc[VMIN] = 1;
    device.setSlaveSettings(former);
    former = device.slaveSettings();

    std::string config = c.config;
    config.replace(config.find("DEVICE"), 6, device.path());
    dir.write("config.json", config);
    if (c.emulatorRefusal && underEmulator()) {
      ChildResult result = runTool({"send", "010300000001"});
      EXPECT_EQ(result.status, 1) << result.err;
      EXPECT_EQ(logMessages(result), std::vector<std::string>{c.emulatorRefusal});
      EXPECT_EQ(linesOf(result.out).size(), 1u) << "no frame line: " << result.out;
      EXPECT_EQ(device.receive(1, 50ms), "") << "nothing sent";
      EXPECT_TRUE(sameSettings(device.slaveSettings(), former)) << c.config;
      continue;
    }
    ChildProcess tool = startTool({"send", "010300000001"});
    ASSERT_EQ(hexFromBytes(device.receive(8, 10s)), "010300000001840a");

    termios applied = device.slaveSettings();
    EXPECT_EQ(cfgetispeed(&applied), c.speed) << c.config;
    EXPECT_EQ(cfgetospeed(&applied), c.speed) << c.config;
    EXPECT_EQ(applied.c_lflag, 0u) << "no canonical mode, echo or signals";
    EXPECT_EQ(applied.c_oflag, 0u) << "no output processing";
    EXPECT_EQ(applied.c_iflag & ~INPCK, 0u) << "no flow control or translation";
    EXPECT_EQ(applied.c_cflag & (CREAD | CLOCAL), tcflag_t{CREAD | CLOCAL});
    EXPECT_EQ(applied.c_cflag & (CRTSCTS | HUPCL), 0u);
    EXPECT_EQ(applied.c_cc[VMIN], 0);
    EXPECT_EQ(applied.c_cc[VTIME], 0);

    device.send(frameOf("018302"));  // an exception answer ends the wait at once
    ChildResult result = tool.finish(10s);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_TRUE(sameSettings(device.slaveSettings(), former)) << c.config;
  }
}

// A port that another program left at a speed no speed code names gets exactly that back.
TEST_F(SerialOpen, SendPutsACustomSpeedBackWhole) {
  if (underEmulator()) {
    GTEST_SKIP() << "qemu's user emulation passes no TCGETS2 or TCSETS2 on, so a custom speed "
                    "cannot reach the tool there";
  }
  Result<TerminalSettings> former = readTerminalSettings(device.slave());
  ASSERT_FALSE(former.error) << former.error.message();
  constexpr uint32_t kOther = 0010000;      // BOTHER
  constexpr uint32_t kSpeedCode = 0010017;  // CBAUD
  former.value.controlFlags = (former.value.controlFlags & ~kSpeedCode) | kOther;
  former.value.inputBaud = former.value.outputBaud = 250000;
  ASSERT_FALSE(writeTerminalSettings(device.slave(), former.value));
  former = readTerminalSettings(device.slave());
  ASSERT_EQ(former.value.outputBaud, 250000u);

  ChildProcess tool = startTool({"send", "010300000001"});
  ASSERT_EQ(hexFromBytes(device.receive(8, 10s)), "010300000001840a");
  EXPECT_EQ(readTerminalSettings(device.slave()).value.outputBaud, 9600u);
  device.send(frameOf("018302"));
  ChildResult result = tool.finish(10s);
  EXPECT_EQ(result.status, 2) << result.err;
  Result<TerminalSettings> after = readTerminalSettings(device.slave());
  ASSERT_FALSE(after.error);
  EXPECT_EQ(after.value.outputBaud, 250000u);
  EXPECT_EQ(after.value.inputBaud, 250000u);
  EXPECT_TRUE(after.value == former.value) << "flags and control characters as they were";
}

// One port, one user: two programs reading one line steal each other's bytes. A second tool, or
// any program holding the device's advisory lock, makes the tool end at open, before anything is
// written or read, with the device named.
TEST_F(SerialOpen, ADeviceAnotherProgramHoldsIsRefusedBeforeAnythingIsWritten) {
  const std::vector<std::string> message{"serial: " + device.path() +
                                         " is in use by another program, which holds its lock"};
  ChildProcess monitor = startTool({"read"});
  ASSERT_TRUE(device.waitForPortSetUp()) << "the monitor set up no port";
  termios held = device.slaveSettings();
  ChildResult second = runTool({"send", "010300000001"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, device.settingsLine()) << "no frame line";
  EXPECT_EQ(logMessages(second), message);
  EXPECT_EQ(device.receive(1, 100ms), "") << "nothing reached the line";
  EXPECT_TRUE(sameSettings(device.slaveSettings(), held)) << "the settings were not touched";
  monitor.stop(SIGTERM);

  // Another serial program's lock on the device, taken through another path to it (a
  // /dev/serial/by-id link, say).
  const std::string link = dir.path() + "/ttyLINK";
  ASSERT_EQ(::symlink(device.path().c_str(), link.c_str()), 0);
  int other = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ChildResult refused = runTool({"read"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(logMessages(refused), message);
  ::close(other);
  // Once it is let go, the device is the tool's again.
  ChildProcess tool = startTool({"send", "010300000001"});
  EXPECT_EQ(device.receive(8, 10s), frameOf("010300000001"));
  device.send(frameOf("0103022a2b"));
  EXPECT_EQ(tool.finish(10s).status, 0);
}

// minicom and its kin lock a device with a UUCP lock file instead, LCK..NAME in /var/lock holding
// their process id, NAME the device's path under /dev with / made _.
class UucpLockFile : public PtyTest {
 protected:
  void SetUp() override {
    if (::access("/var/lock", W_OK) != 0) GTEST_SKIP() << "the lock folder is not writable here";
    std::string name = device.path().substr(std::string("/dev/").size());
    std::replace(name.begin(), name.end(), '/', '_');
    lockFile = "/var/lock/LCK.." + name;
    std::filesystem::remove(lockFile);  // the pty is new: one left by a run before is stale
  }
  // The process id the lock file names, 0 where there is none.
  int ownerOfTheLock() const {
    std::ifstream file(lockFile);
    int pid = 0;
    return file >> pid ? pid : 0;
  }

  std::string lockFile;
};

// The tool honours a lock file whose process lives, and takes one while it holds the device, so
// that those programs see it too.
TEST_F(UucpLockFile, IsHonouredAndTakenLikeMinicomsOwn) {
  termios former = device.slaveSettings();
  {
    ChildProcess owner({"sleep", "60"});
    std::ofstream(lockFile) << std::setw(10) << owner.pid() << "\n";
    ChildResult refused = runTool({"send", "010300000001"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, device.settingsLine()) << "no frame line";
    EXPECT_EQ(logMessages(refused),
              std::vector<std::string>{"serial: " + device.path() + " is in use by process " +
                                       std::to_string(owner.pid()) +
                                       ", which holds the lock file " + lockFile});
    EXPECT_EQ(device.receive(1, 100ms), "") << "nothing reached the line";
    EXPECT_TRUE(sameSettings(device.slaveSettings(), former)) << "the settings were not touched";
    EXPECT_EQ(ownerOfTheLock(), owner.pid()) << "another's lock is left as it is";
  }
  // Its process is gone: the lock is stale, and the tool's own takes its place while it runs.
  ChildProcess monitor = startTool({"read"});
  ASSERT_TRUE(device.waitForPortSetUp()) << "a stale lock file does not keep the tool out";
  EXPECT_EQ(ownerOfTheLock(), monitor.pid());
  monitor.stop(SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(lockFile)) << "removed at the end";
}

// The same with minicom itself, which locks with a UUCP lock file alone, in a terminal of its own
// (script makes one): each keeps out of the device the other holds.
TEST_F(UucpLockFile, MinicomAndTheToolKeepOutOfEachOthersDevice) {
  if (std::system("command -v minicom >/dev/null && command -v script >/dev/null") != 0) {
    GTEST_SKIP() << "minicom or script is not installed";
  }
  const std::vector<std::string> minicom = {
      "env",      "TERM=vt100", "script", "-qfc", "minicom -D " + device.path() + " -b 9600",
      "/dev/null"};
  termios former = device.slaveSettings();
  {
    ChildProcess holding(minicom);
    int minicomPid = 0;
    for (int tries = 0; tries < 100 && (minicomPid = ownerOfTheLock()) == 0; ++tries) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(minicomPid, 0) << "minicom took no lock";
    std::ifstream comm("/proc/" + std::to_string(minicomPid) + "/comm");
    std::string command;
    comm >> command;
    ASSERT_EQ(command, "minicom") << "the lock is minicom's";
    former = device.slaveSettings();
    device.receive(4096, 300ms);  // what minicom itself sends as it starts
    ChildResult refused = runTool({"send", "010300000001"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(logMessages(refused),
              std::vector<std::string>{"serial: " + device.path() + " is in use by process " +
                                       std::to_string(minicomPid) + ", which holds the lock file " +
                                       lockFile});
    EXPECT_EQ(device.receive(1, 100ms), "") << "nothing reached the line";
    EXPECT_TRUE(sameSettings(device.slaveSettings(), former)) << "the settings were not touched";
    holding.stop(SIGTERM);
    // minicom, script's child, may outlive it a moment, and would then remove the lock file of
    // whoever holds the device by then.
    for (int tries = 0; tries < 100 && ::kill(minicomPid, 0) == 0; ++tries) {
      std::this_thread::sleep_for(100ms);
    }
  }
  std::filesystem::remove(lockFile);  // minicom ended by a signal may leave its lock behind

  ChildProcess monitor = startTool({"read"});
  // minicom left the line at the 9600 bit/s of config.json: the tool's lock shows it holds the
  // device (a while, under an emulator).
  for (int tries = 0; tries < 200 && ownerOfTheLock() != monitor.pid(); ++tries) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(ownerOfTheLock(), monitor.pid()) << "the tool took no lock";
  ChildProcess second(minicom);
  EXPECT_TRUE(second.waitUntil(
      [&](const std::string& out, const std::string&) {
        return out.find("Device " + device.path() + " is locked.") != std::string::npos;
      },
      10s))
      << "minicom did not say the device is locked: " << second.out();
  second.stop(SIGTERM);
  EXPECT_EQ(ownerOfTheLock(), monitor.pid()) << "minicom left the tool's lock as it is";
  monitor.stop(SIGTERM);
}

TEST_F(SerialOpen, EveryOpenFailureIsFatalWithItsOwnMessage) {
  std::string regularFile = dir.path() + "/plain";
  dir.write("plain", "not a tty");
  std::string directory = dir.path() + "/folder";
  std::filesystem::create_directory(directory);
  // The fixture's device is present, so that a value refusal cannot be the device's fault.

  struct Case {
    std::string config;
    std::vector<std::string> messages;
  } cases[] = {
      // Values are checked in the order baud rate, data bits, stop bits, parity, before the
      // device is looked at: the same message whether or not the device exists.
      {R"({"Address":"/nonexistent","BaudRate":14400,"DataBits":9,"StopBits":3,"Parity":"x"})",
       {"serial: unsupported baud rate 14400"}},
      {R"({"Address":")" + device.path() + R"(","BaudRate":14400})",
       {"serial: unsupported baud rate 14400"}},
      {R"({"Address":"/nonexistent","DataBits":9,"StopBits":3,"Parity":"x"})",
       {"serial: unsupported character size 9"}},
      {R"({"Address":"/nonexistent","StopBits":-1,"Parity":"x"})",
       {"serial: unsupported stop bits -1"}},
      {R"({"Address":")" + device.path() + R"(","StopBits":-1})",
       {"serial: unsupported stop bits -1"}},
      {R"({"Address":"/nonexistent","Parity":"e"})", {"serial: unsupported parity e"}},
      {R"({"Address":"/nonexistent/ttyUSB9"})", {"no such file or directory"}},
      {R"({})", {"no such file or directory"}},
      {R"({"Address":")" + directory + R"("})", {"is a directory"}},
      // The device's path with more after a NUL: opening the leading part would reach the device.
      {R"({"Address":")" + device.path() + R"(\u0000x"})", {"invalid argument"}},
      {R"({"Address":")" + regularFile + R"("})",
       {"serial: could not get setting: inappropriate ioctl for device",
        "serial: could not set setting: inappropriate ioctl for device"}},
  };
  termios untouched = device.slaveSettings();
  for (const Case& c : cases) {
    dir.write("config.json", c.config);
    for (const char* word : {"read", "send"}) {
      ChildResult result = runTool({word, "0103"});
      EXPECT_EQ(result.status, 1) << word << " " << c.config;
      EXPECT_EQ(linesOf(result.out).size(), 1u) << "the settings line only: " << result.out;
      EXPECT_EQ(logMessages(result), c.messages) << word << " " << c.config;
    }
  }
  EXPECT_TRUE(sameSettings(device.slaveSettings(), untouched));
  EXPECT_EQ(device.receive(1, 50ms), "");
}

}  // namespace
