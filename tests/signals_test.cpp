// The stop signals held back but for the waits: one that comes outside a wait is taken by the next
// one, never lost; one ignored at start stays ignored; the end is by the signal itself.
#include "util/signals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "util/fd_io.h"

namespace {

using namespace std::chrono_literals;

// Each case runs in a child of its own: the dispositions and the mask are the process's.
TEST(StopSignalsDeathTest, OneThatCameOutsideAWaitEndsTheNextWaitAndThenTheProcess) {
  EXPECT_EXIT(
      {
        holdStopSignals();
        ::raise(SIGTERM);  // held back: no wait is going on
        if (stopSignalTaken() != 0) std::_Exit(2);
        Error slept = sleepUntil(Clock::now() + 10s);
        if (slept.kind() != ErrorKind::kStopped || stopSignalTaken() != SIGTERM) std::_Exit(3);
        endByStopSignal();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// After the last wait nothing lets them in: the end takes one still held back, so that it ends the
// process all the same.
TEST(StopSignalsDeathTest, OneHeldBackAfterTheLastWaitIsTakenAtTheEnd) {
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        holdStopSignals();
        if (takeHeldStopSignal() != 0) std::_Exit(2);
        ::raise(SIGHUP);  // ignored at start: dropped when let in
        if (takeHeldStopSignal() != 0) std::_Exit(3);
        ::raise(SIGTERM);
        if (stopSignalTaken() != 0) std::_Exit(4);
        if (takeHeldStopSignal() != SIGTERM) std::_Exit(5);
        endByStopSignal();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(StopSignalsDeathTest, OneIgnoredAtStartStaysIgnored) {
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        holdStopSignals();
        ::raise(SIGHUP);
        Error slept = sleepUntil(Clock::now() + 100ms);
        std::_Exit(slept || stopSignalTaken() != 0 ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StopSignalsDeathTest, OneThatComesDuringABlockedWriteOfOurOutputEndsIt) {
  EXPECT_EXIT(
      {
        int ends[2];
        if (::pipe(ends) != 0) std::_Exit(4);
        std::string filler(static_cast<size_t>(::fcntl(ends[1], F_GETPIPE_SZ)), 'x');
        if (::write(ends[1], filler.data(), filler.size()) < 0) std::_Exit(5);
        holdStopSignals();
        pid_t writer = ::getpid();
        if (::fork() == 0) {  // the interrupt, while the write is stuck
          ::usleep(300000);
          ::kill(writer, SIGINT);
          std::_Exit(0);
        }
        Error written = writeAll(ends[1], "a line that does not fit\n");
        if (written.kind() != ErrorKind::kStopped || stopSignalTaken() != SIGINT) std::_Exit(6);
        endByStopSignal();
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
