#include "util/signals.h"

#include <signal.h>

namespace {

void ignoreContinue(int) {}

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
