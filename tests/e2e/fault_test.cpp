// Faults around the tool: a device that vanishes, output that cannot be written, a stopped
// process. Each has a defined end: no hang, no crash, a clear status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "frames.h"
#include "pty_device.h"
#include "tool_runner.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pipe for the tool's output whose reading end the test holds, and lets go of to leave the tool
// writing into a pipe without a reader.
class OutputPipe {
 public:
  OutputPipe() {
    if (::pipe2(ends_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
  }
  ~OutputPipe() {
    leave();
    ::close(ends_[1]);
  }
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  Stream stream() const { return {Stream::kDescriptor, "", ends_[1]}; }
  void leave() {
    if (ends_[0] >= 0) ::close(ends_[0]);
    ends_[0] = -1;
  }
  // Fills the pipe until exactly `room` bytes fit in: one write of at most that many goes in
  // whole, and the next one waits for a reader.
  void leaveRoomFor(size_t room) {
    ::fcntl(ends_[1], F_SETPIPE_SZ, static_cast<int>(::sysconf(_SC_PAGESIZE)));
    std::string filler(static_cast<size_t>(::fcntl(ends_[1], F_GETPIPE_SZ)) - room, 'x');
    if (::write(ends_[1], filler.data(), filler.size()) != static_cast<ssize_t>(filler.size())) {
      ADD_FAILURE() << "could not fill the pipe";
    }
  }
  // Reads until `count` lines came or `limit` passed.
  std::string readLines(size_t count, std::chrono::milliseconds limit) {
    std::string text;
    Clock::time_point deadline = Clock::now() + limit;
    while (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) < count &&
           Clock::now() < deadline) {
      pollfd ready{ends_[0], POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char chunk[256];
      ssize_t got = ::read(ends_[0], chunk, sizeof chunk);
      if (got <= 0) break;
      text.append(chunk, static_cast<size_t>(got));
    }
    return text;
  }

 private:
  int ends_[2] = {-1, -1};
};

class Fault : public PtyTest {};

TEST_F(Fault, ADeviceThatVanishesDuringTheWaitEndsSendAtOnce) {
  Clock::time_point started = Clock::now();
  ChildProcess tool = startTool({"send", "010300000001"});
  device.receive(8, 10s);
  device.hangUp();
  ChildResult result = tool.finish(10s);
  EXPECT_LT(Clock::now() - started, 4s) << "a hung-up line is end of input, not silence";
  EXPECT_EQ(result.status, 3) << "no answer";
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
    ChildProcess tool = startTool(c.args, c.out, c.err);
    std::string wire;
    if (c.answer) {
      wire = device.receive(c.args[0] == "send" ? 8 : 0, 10s);
      device.send(frameOf("0103020001"));
    }
    ChildResult result = tool.finish(15s);
    EXPECT_EQ(result.status, 1) << c.name;
    if (c.args[0] == "send" && c.answer) {
      EXPECT_EQ(hexFromBytes(wire), "010300000001840a") << c.name;
    }
    EXPECT_EQ(device.receive(1, 100ms), "")
        << c.name << ": nothing but the frame may reach the line";
  }
}

// A pipe whose reader is gone is an output that cannot be written, like a full disk: status 1, a
// log line where standard error still takes one, and a device that gets its settings back.
TEST_F(Fault, APipeWhoseReaderIsGoneIsAFailedOutputAndTheDeviceGetsItsSettingsBack) {
  enum Leaves { kAtStart, kAfterTheSettingsLine };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool onOut;  // the pipe is standard output; otherwise standard error
    Leaves leaves;
    std::string frame;                  // what reaches the line (hex)
    std::vector<std::string> messages;  // on standard error, when that is not the pipe
  } cases[] = {
      {"send, stdout at once",
       {"send", "010300000001"},
       true,
       kAtStart,
       "",
       {"could not write the settings line to standard output: broken pipe"}},
      {"send, stdout after the settings line",
       {"send", "010300000001"},
       true,
       kAfterTheSettingsLine,
       "",
       {"could not write the frame line to standard output: broken pipe"}},
      {"send, stderr", {"send", "010300000001"}, false, kAtStart, "010300000001840a", {}},
      {"read, stdout",
       {"read"},
       true,
       kAtStart,
       "",
       {"could not write the settings line to standard output: broken pipe"}},
      {"read, stderr", {"read"}, false, kAtStart, "", {}},
  };
  // Settings the tool would never choose, to see them come back.
  termios recognisable = device.slaveSettings();
  cfsetispeed(&recognisable, B4800);
  cfsetospeed(&recognisable, B4800);
  recognisable.c_cc[VMIN] = 5;
  recognisable.c_cc[VTIME] = 7;
  const std::string settingsLine = device.settingsLine();
  for (const Case& c : cases) {
    device.setSlaveSettings(recognisable);
    termios before = device.slaveSettings();
    // Bytes for read to log; send discards them before its request.
    device.send("\x55\xaa");
    OutputPipe pipe;
    if (c.leaves == kAtStart) pipe.leave();
    if (c.leaves == kAfterTheSettingsLine) pipe.leaveRoomFor(settingsLine.size());
    Stream broken = pipe.stream();
    ChildProcess tool = startTool(c.args, c.onOut ? broken : Stream{}, c.onOut ? Stream{} : broken);
    if (c.leaves == kAfterTheSettingsLine) {
      // Once the port is set up the frame line is due; the full pipe holds it back.
      EXPECT_TRUE(device.waitForPortSetUp()) << c.name;
      std::this_thread::sleep_for(100ms);
      pipe.leave();
    }
    std::string wire = device.receive(c.frame.size() / 2, 10s);
    if (!c.frame.empty()) device.send(frameOf("0103020001"));
    ChildResult result = tool.finish(15s);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(hexFromBytes(wire), c.frame) << c.name;
    EXPECT_EQ(device.receive(1, 100ms), "") << c.name << ": nothing more may reach the line";
    if (c.onOut) {
      EXPECT_EQ(logMessages(result), c.messages) << c.name;
    } else {
      EXPECT_EQ(result.out, c.args[0] == "send" ? settingsLine + "发送命令hex: " + c.frame + "\n"
                                                : settingsLine)
          << c.name;
    }
    termios after = device.slaveSettings();
    EXPECT_TRUE(sameSettings(after, before)) << c.name;
    EXPECT_EQ(after.c_cc[VMIN], 5) << c.name;
    EXPECT_EQ(after.c_cc[VTIME], 7) << c.name;
    device.receive(64, 100ms);  // what read left unread does not belong to the next case
  }
}

// Standard error stuck on a pipe whose reader has paused (`mbrtu read 2>&1 | less` held, a stalled
// journal): a stop signal still ends the monitor, by that signal, the device's settings back.
TEST_F(Fault, AStopSignalEndsTheMonitorWhileItsOutputIsStuck) {
  termios before = device.slaveSettings();
  OutputPipe pipe;
  pipe.leaveRoomFor(0);
  ChildProcess tool = startTool({"read"}, {}, pipe.stream());
  ASSERT_TRUE(device.waitForPortSetUp()) << "the tool set up no port";
  device.send("\x01\x02");  // a batch whose line cannot be written
  // Until the tool sleeps in the write (or 2 s, where the kernel does not say).
  std::string wchan = "/proc/" + std::to_string(tool.pid()) + "/wchan";
  for (int i = 0; i < 200; ++i) {
    std::ifstream file(wchan);
    std::string where;
    std::getline(file, where);
    if (where.find("pipe_write") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  Clock::time_point stopped = Clock::now();
  ChildResult result = tool.stop(SIGTERM, 10s);
  EXPECT_LT(Clock::now() - stopped, 5s) << "the stuck line keeps the tool no longer than a moment";
  EXPECT_EQ(result.status, 128 + SIGTERM);
  EXPECT_TRUE(sameSettings(device.slaveSettings(), before)) << "the former settings are back";
}

// A file-size limit (`ulimit -f`, systemd's LimitFSIZE) on a file that takes the output is a failed
// write like a full disk, never a death by SIGXFSZ: status 1, a log line where standard error
// still takes one, and a device that gets its settings back. The limit is the size of what the
// file may hold: nothing, or the settings line alone.
TEST_F(Fault, AFileSizeLimitIsAFailedOutputAndTheDeviceGetsItsSettingsBack) {
  const std::string settingsLine = device.settingsLine();
  const std::string frameLine = "发送命令hex: 010300000001840a\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool onOut;         // the limited file is standard output; otherwise standard error
    size_t limit;       // bytes
    std::string frame;  // what reaches the line (hex)
    std::string out;    // on standard output, file or not
    std::vector<std::string> messages;  // on standard error (none when it is the file)
  } cases[] = {
      {"send, stdout",
       {"send", "010300000001"},
       true,
       settingsLine.size(),
       "",
       settingsLine,
       {"could not write the frame line to standard output: file too large"}},
      {"send, stderr",
       {"send", "010300000001"},
       false,
       0,
       "010300000001840a",
       settingsLine + frameLine,
       {}},
      {"read, stderr", {"read"}, false, 0, "", settingsLine, {}},
  };
  for (const Case& c : cases) {
    termios before = device.slaveSettings();
    device.send("\x55\xaa");  // bytes for read to log; send discards them before its request
    dir.write("output", "");
    Stream file{Stream::kFile, dir.path() + "/output"};
    ChildProcess tool = startTool(c.args, c.onOut ? file : Stream{}, c.onOut ? Stream{} : file,
                                  {.before = {"prlimit", "--fsize=" + std::to_string(c.limit)}});
    std::string wire = device.receive(c.frame.size() / 2, 10s);
    if (!c.frame.empty()) device.send(frameOf("0103020001"));
    ChildResult result = tool.finish(15s);
    EXPECT_EQ(result.status, 1) << c.name << ": not killed by SIGXFSZ (153)";
    EXPECT_EQ(hexFromBytes(wire), c.frame) << c.name;
    std::ifstream written(dir.path() + "/output");
    std::string held((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_EQ(held.size(), c.limit) << c.name << ": the file up to its limit";
    EXPECT_EQ(c.onOut ? held : result.out, c.out) << c.name;
    EXPECT_EQ(logMessages(result), c.messages) << c.name;
    EXPECT_TRUE(sameSettings(device.slaveSettings(), before)) << c.name;
    device.receive(64, 100ms);  // what read left unread does not belong to the next case
  }
}

// "mbrtu send HEX 2>&1 | head -n 2" on a silent line: the reader goes after the settings and frame
// lines, and the tool meets the broken pipe when it logs the time-out.
TEST_F(Fault, AReaderThatLeavesDuringTheWaitEndsSendWithStatusOneAndTheSettingsBack) {
  termios before = device.slaveSettings();
  OutputPipe pipe;
  ChildProcess tool = startTool({"send", "010300000002"}, pipe.stream(), pipe.stream());
  std::string head = pipe.readLines(2, 10s);
  pipe.leave();
  EXPECT_EQ(head, device.settingsLine() + "发送命令hex: 010300000002c40b\n");
  EXPECT_EQ(hexFromBytes(device.receive(8, 10s)), "010300000002c40b");
  ChildResult result = tool.finish(15s);
  EXPECT_EQ(result.status, 1) << "not killed by SIGPIPE (141)";
  EXPECT_TRUE(sameSettings(device.slaveSettings(), before));
}

TEST_F(Fault, AFifoIsNoTerminal) {
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  dir.write("config.json", R"({"Address":")" + fifo + R"("})");
  ChildResult result = runTool({"read"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(
      logMessages(result),
      (std::vector<std::string>{"serial: could not get setting: inappropriate ioctl for device",
                                "serial: could not set setting: inappropriate ioctl for device"}));
}

TEST_F(Fault, AStoppedAndContinuedWaitStillEndsFiveSecondsAfterItBegan) {
  Clock::time_point started = Clock::now();
  ChildProcess tool = startTool({"send", "010300000001"});
  device.receive(8, 10s);
  std::this_thread::sleep_for(500ms);
  tool.signal(SIGSTOP);
  std::this_thread::sleep_for(3s);
  tool.signal(SIGCONT);
  ChildResult result = tool.finish(15s);
  Clock::duration took = Clock::now() - started;
  EXPECT_GE(took, 5s);
  // A wait started afresh after the stop would end near 8.5 s.
  EXPECT_LT(took, 7500ms);
  EXPECT_EQ(result.status, 3) << "no answer";
  EXPECT_EQ(logMessages(result), (std::vector<std::string>{"serial: timeout", "Rx: "}));
}

}  // namespace
