#include "util/signals.h"

#include <cstdlib>

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile sig_atomic_t gStopSignal = 0;
volatile sig_atomic_t gStopSignalCount = 0;
sigset_t gWaitMask;
bool gHolding = false;

void ignoreContinue(int) {}

void takeStop(int signal) {
  gStopSignal = signal;
  gStopSignalCount = gStopSignalCount + 1;
}

void ignore(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

void interruptWaitsWhenContinued() {
  struct sigaction action {};
  action.sa_handler = ignoreContinue;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wait comes back to its caller
  ::sigaction(SIGCONT, &action, nullptr);
}

void ignoreBrokenPipes() { ignore(SIGPIPE); }

void ignoreFileSizeLimit() { ignore(SIGXFSZ); }

void holdStopSignals() {
  if (gHolding) return;
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : kStopSignals) sigaddset(&stops, signal);
  // Held back first, so that none can come between its handler and the mask.
  ::sigprocmask(SIG_BLOCK, &stops, &gWaitMask);
  for (int signal : kStopSignals) {
    struct sigaction former {};
    ::sigaction(signal, nullptr, &former);
    if (former.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = takeStop;
    action.sa_mask = stops;
    action.sa_flags = 0;  // no SA_RESTART: the wait comes back to its caller
    ::sigaction(signal, &action, nullptr);
  }
  gHolding = true;
}

int stopSignalTaken() { return gStopSignal; }

Error stoppedBySignal() { return Error("stopped by a signal", ErrorKind::kStopped); }

Error stopSignalAsError() { return gStopSignal != 0 ? stoppedBySignal() : Error(); }

int takeHeldStopSignal() {
  // Unblocked, a pending signal is delivered before sigprocmask returns.
  { StopSignalsLetIn letIn; }
  return gStopSignal;
}

unsigned stopSignalCount() { return static_cast<unsigned>(gStopSignalCount); }

const sigset_t* stopSignalsWaitMask() { return gHolding ? &gWaitMask : nullptr; }

StopSignalsLetIn::StopSignalsLetIn() {
  if (!gHolding) return;
  ::sigprocmask(SIG_SETMASK, &gWaitMask, &held_);
  letIn_ = true;
}

StopSignalsLetIn::~StopSignalsLetIn() {
  if (letIn_) ::sigprocmask(SIG_SETMASK, &held_, nullptr);
}

void endByStopSignal() {
  int signal = gStopSignal;
  if (signal == 0) std::_Exit(1);  // no stop signal came: a caller's fault, still an end
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::raise(signal);  // pending while held back
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  // Not reached: the default action of every stop signal ends the process.
  std::_Exit(128 + signal);
}
