// The edges an operator meets: memory running out, descriptors running short, a settings file that
// would never give its bytes, and the former settings put back only once the frame has left the
// driver. Each ends in a defined way: a fatal line and status 1, or a bounded wait; never an abort,
// never a hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "frames.h"
#include "pty_device.h"
#include "tool_runner.h"

namespace {

using namespace std::chrono_literals;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MBRTU_EDGES_UNDER_ASAN
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MBRTU_EDGES_UNDER_ASAN
#endif

constexpr size_t kKiB = 1024;

// Why a limit on the address space cannot be tried here, or "" when it can.
std::string whyNoMemoryLimit() {
#ifdef MBRTU_EDGES_UNDER_ASAN
  return "AddressSanitizer reserves terabytes of address space for its shadow at start";
#endif
  if (underEmulator()) {
    return "qemu's user emulation reserves the whole guest address space before the tool runs";
  }
  return "";
}

ChildResult runLimited(const ScratchDir& dir, const std::vector<std::string>& args, size_t bytes) {
  return startTool(dir.path(), args, {}, {}, {.before = {}, .addressSpaceLimit = bytes})
      .finish(20s);
}

// A settings file of 8 MiB: a gateway entry that long, and a device that does not exist.
std::string bigSettings() {
  return R"({"GateWay":")" + std::string(8 << 20, 'g') + R"(","Address":"/nonexistent"})";
}

TEST(MemoryRunningOut, WhileTheSettingsAreReadOrDecodedIsAFailedRead) {
  if (std::string why = whyNoMemoryLimit(); !why.empty()) GTEST_SKIP() << why;
  ScratchDir dir;
  dir.write("config.json", bigSettings());
  // 6 MiB cannot hold the file; 12 MiB holds it but not its decoding; 28 MiB not all of that
  // (about 33 MiB: the file, and its gateway entry decoded into a buffer that doubles as it grows).
  for (size_t limit : {6144 * kKiB, 12000 * kKiB, 24000 * kKiB, 28000 * kKiB}) {
    ChildResult result = runLimited(dir, {"read"}, limit);
    EXPECT_EQ(result.status, 1) << limit / kKiB << " KiB: " << result.err;
    EXPECT_EQ(logMessages(result),
              std::vector<std::string>{"Some error occured while reading file. "
                                       "Error: read ./config.json: cannot "
                                       "allocate memory"})
        << limit / kKiB << " KiB";
    EXPECT_EQ(result.out, "") << limit / kKiB << " KiB";
  }
  // With memory enough the same file decodes: the limit, not the file, made the difference.
  ChildResult whole = runLimited(dir, {"nothing"}, 512 * kKiB * kKiB);
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(linesOf(whole.out).size(), 1u);
}

// Later, memory is short for the bytes of a long request text (64 KiB, decoded before the device
// is opened). Below some limit the tool cannot even be loaded, and above some it has memory enough
// and refuses the request for its size instead; from the first to the second, every run must end
// with status 1 and a line naming what happened, whatever the limit.
TEST(MemoryRunningOut, AfterTheSettingsIsAFatalLineNamingIt) {
  if (std::string why = whyNoMemoryLimit(); !why.empty()) GTEST_SKIP() << why;
  ScratchDir dir;
  dir.write("config.json", R"({"Address":"/nonexistent"})");
  std::string request(2 * 65000, '1');
  // The lowest limit at which the tool starts with this many bytes of arguments at all.
  size_t limit = 512 * kKiB;
  for (; limit < 64 * kKiB * kKiB; limit += 16 * kKiB) {
    if (runLimited(dir, {"nothing", request}, limit).status == 0) break;
  }
  int outOfMemory = 0;
  for (; limit < 64 * kKiB * kKiB; limit += 16 * kKiB) {
    ChildResult result = runLimited(dir, {"send", request}, limit);
    ASSERT_EQ(result.status, 1) << limit / kKiB << " KiB: " << result.err;
    std::vector<std::string> messages = logMessages(result);
    ASSERT_EQ(messages.size(), 1u) << limit / kKiB << " KiB: " << result.err;
    EXPECT_EQ(result.out, "{ /nonexistent 0 0 0 }\n") << limit / kKiB << " KiB";
    // Decoded whole, the request is refused for its size: memory no longer runs out.
    if (messages[0] == "send: the request must be 2 to 254 bytes before its CRC, not 65000") break;
    EXPECT_EQ(messages[0], "cannot allocate memory") << limit / kKiB << " KiB";
    ++outOfMemory;
  }
  EXPECT_GT(outOfMemory, 0) << "no limit between start and success: the case was not reached";
}

// The lowest descriptor a child of the test finds free: past standard input, output and error,
// and past what a test runner hands down (ctest leaves one of its own open).
int firstFreeInChild() {
  int fd = 3;
  for (int flags; (flags = ::fcntl(fd, F_GETFD)) >= 0 && !(flags & FD_CLOEXEC);) ++fd;
  return fd;
}

class DescriptorsShort : public PtyTest {};

// The limit leaves the tool one descriptor (`ulimit -n 4` in a shell), which the device takes, so
// the zone's file cannot be opened at the first log line: it is read at start.
TEST_F(DescriptorsShort, TheLogLinesStillGiveTheLocalTime) {
#ifdef MBRTU_EDGES_UNDER_ASAN
  GTEST_SKIP() << "the sanitizers' checks open files of their own, and fail without a descriptor";
#endif
  constexpr int kOffset = 5 * 3600 + 30 * 60;
  dir.write("zone", zoneFile(kOffset));
  std::string limit = "--nofile=" + std::to_string(firstFreeInChild() + 1);
  time_t started = ::time(nullptr);
  ChildProcess tool =
      startTool({"send", "010300000001"}, {}, {},
                {.before = {"env", "TZ=" + dir.path() + "/zone", "prlimit", limit}});
  EXPECT_EQ(hexFromBytes(device.receive(8, 10s)), "010300000001840a");
  device.send(frameOf("0103022a2b"));
  ChildResult result = tool.finish(20s);
  time_t ended = ::time(nullptr);
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(logMessages(result),
            std::vector<std::string>{"Rx: " + hexFromBytes(frameOf("0103022a2b"))});
  std::string prefix = result.err.substr(0, 20);
  bool local = false;
  for (time_t second = started; second <= ended; ++second)
    local |= prefix == prefixAt(second, kOffset);
  EXPECT_TRUE(local) << "\"" << prefix << "\" is not +05:30 between " << prefixAt(started, kOffset)
                     << "and " << prefixAt(ended, kOffset) << "(UTC " << prefixAt(ended, 0) << ")";
}

// A FIFO named config.json whose writer never comes: neither its opening nor its reading waits
// for ever, and it is reported as a file that gave nothing.
TEST(SettingsFile, AFifoWithoutAWriterIsAFailedReadNotAHang) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir.path() + "/config.json").c_str(), 0600), 0);
  ChildResult result = runTool(dir.path(), {"read"}, 10s);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(logMessages(result),
            std::vector<std::string>{"Some error occured while reading file. Error: read "
                                     "./config.json: resource temporarily unavailable"});
  EXPECT_EQ(result.out, "");
}

// strace stands in for a driver that misbehaves: one that never lets the frame go (TIOCOUTQ
// answered with 0x7fffffff bytes still queued, every time), or one that refuses every write with
// EAGAIN while poll calls it writable. Everything else is the real pty.
class UnderStrace : public PtyTest {
 protected:
  void SetUp() override {
    if (underEmulator()) GTEST_SKIP() << "strace would trace the emulator, not the tool";
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    if constexpr (std::endian::native != std::endian::little) {
      GTEST_SKIP() << "the queue length is poked in as little-endian bytes";
    }
  }

  // strace's options in front of the tool, tracing `calls` into `trace`.
  static std::vector<std::string> strace(const std::string& calls, const std::string& trace) {
    // LeakSanitizer cannot work under ptrace; a sanitized tool would end with status 1.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "");
    return {"strace", "-ttt", "-e", "trace=" + calls,
            "-o",     trace,  "-E", "ASAN_OPTIONS=" + options + "detect_leaks=0"};
  }

  // Runs send under strace, plays a device that answers at once, and gives the calls of `call`
  // traced, one a line, each "<seconds since the epoch> <call>(...) = ...".
  std::vector<std::string> sendTraced(const std::string& call,
                                      const std::vector<std::string>& inject) {
    std::string trace = dir.path() + "/trace";
    std::vector<std::string> before = strace(call, trace);
    before.insert(before.end(), inject.begin(), inject.end());
    ChildProcess tool = startTool({"send", "010300000001"}, {}, {}, {.before = before});
    EXPECT_EQ(hexFromBytes(device.receive(8, 10s)), "010300000001840a");
    device.send(frameOf("018302"));  // an exception answer ends the wait at once
    ChildResult result = tool.finish(20s);
    EXPECT_EQ(result.status, 2) << result.err;
    std::ifstream file(trace);
    std::vector<std::string> calls;
    for (std::string line; std::getline(file, line);) {
      if (line.find(" " + call + "(") != std::string::npos) calls.push_back(line);
    }
    return calls;
  }

  static double secondsOf(const std::string& call) { return std::stod(call); }
  static bool is(const std::string& call, const char* request) {
    return call.find(std::string(", ") + request + ",") != std::string::npos;
  }
};

TEST_F(UnderStrace, AQueueThatNeverEmptiesHoldsTheFormerSettingsBackUntilTheBound) {
  termios former = device.slaveSettings();
  std::vector<std::string> plain = sendTraced("ioctl", {});
  if (plain.empty()) GTEST_SKIP() << "strace could not trace the tool here (no ptrace?)";
  // Without a queue: one look, and the former settings go back at once.
  size_t first = 0;
  while (first < plain.size() && !is(plain[first], "TIOCOUTQ")) ++first;
  ASSERT_LT(first, plain.size()) << "close asks the driver what is still queued";
  ASSERT_TRUE(is(plain.back(), "TCSETS2")) << plain.back();
  EXPECT_EQ(std::count_if(plain.begin(), plain.end(), [](auto& c) { return is(c, "TIOCOUTQ"); }),
            1);
  EXPECT_TRUE(sameSettings(device.slaveSettings(), former));

  // The same calls again, every one from the first look on answering 0x7fffffff bytes queued:
  // 26 days at 9600 bit/s, were the count trusted.
  std::vector<std::string> held = sendTraced(
      "ioctl",
      {"-e", "inject=ioctl:poke_exit=@arg3=ffffff7f:when=" + std::to_string(first + 1) + "+"});
  ASSERT_GT(held.size(), first + 1);
  ASSERT_TRUE(is(held[first], "TIOCOUTQ")) << held[first];
  ASSERT_TRUE(is(held.back(), "TCSETS2")) << "the former settings still go back: " << held.back();
  for (size_t i = first; i + 1 < held.size(); ++i) {
    EXPECT_TRUE(is(held[i], "TIOCOUTQ")) << "nothing but looks between: " << held[i];
  }
  EXPECT_GE(held.size() - first, 3u) << "it looked again while it waited";
  // The bound is what the tool queued: the 8-byte frame at 9600 8N1, 8.3 ms, plus a 64-byte FIFO
  // and 100 ms: 175 ms.
  double waited = secondsOf(held.back()) - secondsOf(held[first]);
  EXPECT_GE(waited, 0.175) << "the former settings went back while bytes were still queued";
  EXPECT_LT(waited, 10.0) << "the bound did not end the wait";
  EXPECT_TRUE(sameSettings(device.slaveSettings(), former));
}

// Every write from the frame's on is refused (the settings and frame lines come first), standard
// error's included: the frame write ends at its 5 s deadline, and the fatal line that cannot be
// logged either is given up after 5 s of refusals. The device gets its former settings back.
TEST_F(UnderStrace, WritesRefusedForEverEndTheToolWithStatusOne) {
  termios former = device.slaveSettings();
  std::vector<std::string> plain = sendTraced("write", {});
  if (plain.empty()) GTEST_SKIP() << "strace could not trace the tool here (no ptrace?)";
  // The frame's bytes as strace spells them.
  size_t frame = 0;
  while (frame < plain.size() &&
         plain[frame].find(R"("\1\3\0\0\0\1\204\n", 8))") == std::string::npos) {
    ++frame;
  }
  ASSERT_LT(frame, plain.size()) << "the frame was written";

  auto started = std::chrono::steady_clock::now();
  std::vector<std::string> before = strace("write", dir.path() + "/trace");
  before.insert(before.end(),
                {"-e", "inject=write:error=EAGAIN:when=" + std::to_string(frame + 1) + "+"});
  ChildProcess tool = startTool({"send", "010300000001"}, {}, {}, {.before = before});
  ChildResult result = tool.finish(40s);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(linesOf(result.out).size(), 2u) << "the settings and frame lines: " << result.out;
  EXPECT_EQ(result.err, "") << "standard error refused every line";
  EXPECT_EQ(device.receive(1, 50ms), "") << "nothing reached the line";
  EXPECT_GE(took, 5s) << "the frame write gave up before its deadline";
  EXPECT_LT(took, 30s) << "the writes did not end by themselves";
  EXPECT_TRUE(sameSettings(device.slaveSettings(), former)) << "the former settings are back";
}

}  // namespace
