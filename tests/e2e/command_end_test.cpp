// Every way out of a command that holds the device: whatever ends it (its own end, a refusal, a
// stop signal at any step, output or a write that fails), the Rx line it owes is logged once, the
// device gets its former settings back, and the process ends by the signal that came, with status 1
// after a failure, or with the command's status. strace stands in for the moments no device can
// choose: a stop signal delivered as the Rx line is written or as the settings go back, a write
// refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "pty_device.h"
#include "tool_runner.h"

namespace {

using namespace std::chrono_literals;

enum class Command { kSend, kRead };

// What happens besides the device's part.
enum class Event {
  kNone,
  kStopInTheWait,      // SIGTERM while the command waits on the device
  kStopAtTheRxLine,    // SIGTERM as the Rx line is written (strace)
  kStopAtTheRestore,   // SIGTERM as the former settings go back (strace)
  kFrameWriteFails,    // the frame's write fails with EIO (strace)
  kStandardErrorFull,  // standard error is /dev/full
};

struct Case {
  const char* name;
  Command command;
  const char* answer;  // hex the device sends once it has the frame (send) or at once (read)
  Event event;
  int status;  // the exit status, 128 + SIGTERM for an end by that signal
  std::vector<std::string> messages;
};

constexpr int kBySigterm = 128 + SIGTERM;

bool tracedEvent(Event event) {
  return event == Event::kStopAtTheRxLine || event == Event::kStopAtTheRestore ||
         event == Event::kFrameWriteFails;
}

// The child of process `parent` (the tool a tracer runs), or `parent` where it has none.
pid_t childOf(pid_t parent) {
  std::string task = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent);
  std::ifstream children(task + "/children");
  pid_t child = 0;
  return children >> child ? child : parent;
}

class CommandEnd : public ::testing::Test {
 protected:
  // strace's options in front of the tool, tracing `calls` into `trace`.
  static std::vector<std::string> strace(const std::string& calls, const std::string& trace) {
    // LeakSanitizer cannot work under ptrace; a sanitized tool would end with status 1.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "");
    return {"strace",
            "-e",
            "trace=" + calls,
            "-o",
            trace,
            "-E",
            "ASAN_OPTIONS=" + options + "detect_leaks=0"};
  }

  // The lines of a trace that are calls of `call`.
  static std::vector<std::string> callsIn(const std::string& trace, const std::string& call) {
    std::ifstream file(trace);
    std::vector<std::string> calls;
    for (std::string line; std::getline(file, line);) {
      if (line.rfind(call + "(", 0) == 0) calls.push_back(line);
    }
    return calls;
  }

  // Runs the case on a fresh device left as another program left it (1800 bit/s, canonical,
  // echoing), with `launch` before the tool; checks the former settings are back.
  ChildResult run(const Case& c, const Launch& launch) {
    PtyDevice device;
    ScratchDir dir;
    dir.write("config.json", device.config());
    termios settings = device.slaveSettings();
    cfsetispeed(&settings, B1800);
    cfsetospeed(&settings, B1800);
    settings.c_lflag |= ICANON | ECHO;
    device.setSlaveSettings(settings);
    termios former = device.slaveSettings();

    Stream err =
        c.event == Event::kStandardErrorFull ? Stream{Stream::kFile, "/dev/full"} : Stream{};
    std::vector<std::string> args = {"read"};
    if (c.command == Command::kSend) args = {"send", "010300000001"};
    ChildProcess tool = startTool(dir.path(), args, {}, err, launch);
    std::string answer = bytesFromHex(c.answer);
    if (c.command == Command::kSend && c.event != Event::kFrameWriteFails) {
      EXPECT_EQ(device.receive(8, 10s), frameOf("010300000001")) << c.name;
    } else if (c.command == Command::kRead) {
      EXPECT_TRUE(device.waitForPortSetUp()) << c.name;
    }
    device.send(answer);
    ChildResult result;
    if (c.event == Event::kStopInTheWait) {
      EXPECT_TRUE(tool.waitForErrLines(c.command == Command::kRead ? 1 : 0, 10s)) << c.name;
      // What came is in the driver by now; the tool takes it at the stop.
      std::this_thread::sleep_for(100ms);
      if (launch.before.empty()) {
        result = tool.stop(SIGTERM);
      } else {
        // Traced: the signal is for the tool, strace's child; strace itself would take it along.
        ::kill(childOf(tool.pid()), SIGTERM);
        result = tool.finish(20s);
      }
    } else {
      result = tool.finish(20s);
    }
    if (c.event == Event::kFrameWriteFails) {
      EXPECT_EQ(device.receive(1, 100ms), "") << c.name << ": nothing reached the line";
    }
    EXPECT_TRUE(sameSettings(device.slaveSettings(), former))
        << c.name << ": the former settings are back";
    return result;
  }
};

TEST_F(CommandEnd, EveryWayOutLogsWhatIsOwedPutsTheSettingsBackAndEndsAsItShould) {
  const std::string answer = hexFromBytes(frameOf("0103022a2b"));
  const std::string exception = hexFromBytes(frameOf("018302"));
  const std::string refused = "the device refused the request: exception 02 (illegal data address)";
  const Case cases[] = {
      {"send answered", Command::kSend, answer.c_str(), Event::kNone, 0, {"Rx: " + answer}},
      {"send refused",
       Command::kSend,
       exception.c_str(),
       Event::kNone,
       2,
       {"Rx: " + exception, refused}},
      {"send stopped in the wait, an answer begun",
       Command::kSend,
       "010302",
       Event::kStopInTheWait,
       kBySigterm,
       {"Rx: 010302"}},
      // After the last wait: the Rx line is logged once, and the signal ends the process.
      {"send stopped at the Rx line",
       Command::kSend,
       exception.c_str(),
       Event::kStopAtTheRxLine,
       kBySigterm,
       {"Rx: " + exception}},
      {"send stopped at the restore",
       Command::kSend,
       exception.c_str(),
       Event::kStopAtTheRestore,
       kBySigterm,
       {"Rx: " + exception, refused}},
      {"send whose frame write fails",
       Command::kSend,
       "",
       Event::kFrameWriteFails,
       1,
       {"input/output error"}},
      {"send whose standard error is full",
       Command::kSend,
       answer.c_str(),
       Event::kStandardErrorFull,
       1,
       {}},
      {"read stopped in the wait",
       Command::kRead,
       "0102",
       Event::kStopInTheWait,
       kBySigterm,
       {"Rx: 0102"}},
      {"read stopped at the Rx line",
       Command::kRead,
       "0102",
       Event::kStopAtTheRxLine,
       kBySigterm,
       {"Rx: 0102"}},
      {"read whose standard error is full",
       Command::kRead,
       "0102",
       Event::kStandardErrorFull,
       1,
       {}},
  };
  bool traceable = !underEmulator() && std::system("strace -V >/dev/null 2>&1") == 0;
  for (const Case& c : cases) {
    Launch launch;
    ScratchDir traces;
    if (tracedEvent(c.event)) {
      if (!traceable) continue;  // strace would trace the emulator, or is not there
      std::string trace = traces.path() + "/trace";
      // Which call to act on, counted in the calls of its kind a plain run makes.
      const char* call = c.event == Event::kStopAtTheRestore ? "ioctl" : "write";
      Case plain = c;
      plain.event = c.command == Command::kRead ? Event::kStopInTheWait : Event::kNone;
      ChildResult traced = run(plain, {.before = strace(call, trace)});
      std::vector<std::string> calls = callsIn(trace, call);
      ASSERT_FALSE(calls.empty()) << c.name << ": strace traced nothing: " << traced.err;
      // The restore is the last ioctl; the frame and the Rx line are the writes that hold them.
      std::string held = c.event == Event::kFrameWriteFails ? R"("\1\3\0\0\0\1\204\n")" : "Rx: ";
      size_t at = calls.size();
      if (c.event != Event::kStopAtTheRestore) {
        auto found = std::find_if(calls.begin(), calls.end(), [&held](const std::string& call) {
          return call.find(held) != std::string::npos;
        });
        ASSERT_NE(found, calls.end()) << c.name << ": no write holds " << held;
        at = static_cast<size_t>(found - calls.begin()) + 1;
      }
      std::vector<std::string> before = strace(call, trace);
      std::string act = c.event == Event::kFrameWriteFails ? "error=EIO" : "signal=SIGTERM";
      before.insert(before.end(), {"-e", "inject=" + std::string(call) + ":" + act +
                                             ":when=" + std::to_string(at)});
      launch.before = before;
    }
    ChildResult result = run(c, launch);
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.err;
    if (c.event == Event::kStandardErrorFull) continue;  // nothing of it can be read
    std::vector<std::string> messages;
    EXPECT_TRUE(splitLogLines(result.err, &messages)) << c.name << ": " << result.err;
    EXPECT_EQ(messages, c.messages) << c.name;
  }
}

}  // namespace
