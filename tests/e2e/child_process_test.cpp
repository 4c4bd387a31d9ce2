// The child processes of the tests: none outlives a test process that dies, and one that cannot
// be started says why.
#include "child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "pty_device.h"
#include "tool_runner.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits for `pid` to end within `limit`; its wait status, or -1 when it still runs.
int waitStatus(pid_t pid, std::chrono::milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

// A test process that crashes while `mbrtu read` runs: the tool, which never ends by itself, is
// killed with it. A harness process, made the reaper of its orphans, plays the world around the
// crashed test and tells by its exit status how the tool ended.
class ChildProcessTest : public PtyTest {};

TEST_F(ChildProcessTest, ACrashedTestLeavesNoToolRunning) {
  enum : int { kKilledWithTheTest = 0, kStillRunning = 1, kOtherEnd = 2, kNoStart = 3 };
  pid_t harness = ::fork();
  ASSERT_GE(harness, 0);
  if (harness == 0) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int report[2];
    if (::pipe(report) != 0) ::_exit(kNoStart);
    pid_t test = ::fork();
    if (test == 0) {
      // With nowhere to write that fails, nothing but the signal would end it.
      ChildProcess tool =
          startTool({"read"}, {Stream::kFile, "/dev/null"}, {Stream::kFile, "/dev/null"});
      pid_t pid = tool.pid();
      // Past the start, where the tool runs with its death signal asked for.
      if (!device.waitForPortSetUp()) pid = -1;
      (void)!::write(report[1], &pid, sizeof pid);
      ::raise(SIGKILL);  // no destructor runs, as in a crash
    }
    pid_t tool = -1;
    if (::read(report[0], &tool, sizeof tool) != sizeof tool || tool <= 0) ::_exit(kNoStart);
    waitStatus(test, 20s);
    int status = waitStatus(tool, 20s);
    if (status == -1) {
      ::kill(tool, SIGKILL);
      waitStatus(tool, 20s);
      ::_exit(kStillRunning);
    }
    ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? kKilledWithTheTest : kOtherEnd);
  }
  int status = waitStatus(harness, 60s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), kKilledWithTheTest)
      << "1: the tool outlived the test, 2: it ended otherwise, 3: it did not start";
}

TEST(ChildProcess, AChildThatCannotBeStartedSaysWhy) {
  ChildResult missing = ChildProcess({"/nonexistent/mbrtu", "read"}).finish(10s);
  EXPECT_EQ(missing.status, 127);
  EXPECT_EQ(missing.err, "could not run /nonexistent/mbrtu: No such file or directory\n");

  // The death signal would come when the thread ended, killing the child early.
  ChildResult fromThread;
  std::thread([&] { fromThread = ChildProcess({"true"}).finish(10s); }).join();
  EXPECT_EQ(fromThread.status, -1);
  EXPECT_NE(fromThread.err.find("from the main thread only"), std::string::npos) << fromThread.err;
}

}  // namespace
