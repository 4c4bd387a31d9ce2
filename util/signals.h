// Process-wide signal dispositions, and the signals that stop the program from outside.
#pragma once

#include <signal.h>

#include "util/error.h"

// Makes SIGCONT interrupt a blocking wait (EINTR) instead of leaving its restart to the system.
// Every wait here recomputes what is left from its own deadline, so a stopped and continued
// process still ends its wait when it was due; a system that restarts the wait itself may restart
// it with the whole time-out again (qemu's user emulation does). Nothing else changes: the default
// action of SIGCONT, carrying on, is kept.
void interruptWaitsWhenContinued();

// Makes a write to a pipe or socket whose reader is gone fail with EPIPE ("broken pipe") instead of
// ending the process, so that such an output is a failed write like a full disk: the caller can
// still put the device's settings back and end with its own status.
void ignoreBrokenPipes();

// Makes a write past the file-size limit (RLIMIT_FSIZE: `ulimit -f`, systemd's LimitFSIZE) fail
// with EFBIG ("file too large") instead of ending the process with SIGXFSZ, so that it too is a
// failed write the caller handles like a broken pipe.
void ignoreFileSizeLimit();

// The stop signals are those that end the program from outside: an interrupt (Ctrl-C), a
// termination (kill, systemctl stop), a hang-up (the terminal gone) and a quit (Ctrl-\). From
// holdStopSignals() on they are held back, except while the program waits in util/fd_io's waits:
// one that comes ends the wait with ErrorKind::kStopped, so that a command can log what it has
// and put the device's settings back before endByStopSignal() ends the process by that same
// signal, as shells and service managers expect. A stop signal the program was started with
// ignored (nohup, a background job) stays ignored.
void holdStopSignals();

// The stop signal taken, or 0 while none has come.
int stopSignalTaken();

// The error a step ends with when a stop signal ends it: kind kStopped.
Error stoppedBySignal();

// stoppedBySignal() once a stop signal has been taken, else no error: for a step that begins after
// our own output was written, during which one may have been taken without ending a wait.
Error stopSignalAsError();

// Takes a stop signal that came after the last wait and is still held back (so that none that
// came is missed at the end), and gives the stop signal taken, or 0 while none has come. One
// ignored at start is dropped, as ever.
int takeHeldStopSignal();

// How many stop signals have come: a wait that sees the count change was ended by one.
unsigned stopSignalCount();

// The signal mask to wait with, which lets the stop signals held back through; nullptr before
// holdStopSignals().
const sigset_t* stopSignalsWaitMask();

// While it lives, lets the stop signals held back through, for a call that may block outside the
// waits (a write to standard error stuck on a pipe whose reader paused): one that comes then
// interrupts the call (EINTR). A signal that comes in the instant before the call blocks is taken
// then, and the call's end is waited for. Does nothing before holdStopSignals().
class StopSignalsLetIn {
 public:
  StopSignalsLetIn();
  ~StopSignalsLetIn();
  StopSignalsLetIn(const StopSignalsLetIn&) = delete;
  StopSignalsLetIn& operator=(const StopSignalsLetIn&) = delete;

 private:
  sigset_t held_;
  bool letIn_ = false;
};

// Ends the process by the stop signal taken, its default action restored. Call it once the device
// has its former settings back.
[[noreturn]] void endByStopSignal();
