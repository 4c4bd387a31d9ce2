#include "app/outcome.h"

#include <chrono>
#include <cstdlib>

#include "app/log.h"
#include "util/fd_io.h"
#include "util/signals.h"

namespace {

// How long the last lines may wait for a standard error that is stuck once a stop signal came: the
// device's settings must go back all the same.
constexpr std::chrono::seconds kLastLineWait{1};

// Adds what the driver holds by now to the bytes received, as far as a read buffer goes.
void takeWhatTheDriverHolds(Outcome& outcome) {
  size_t had = outcome.received.size();
  if (!outcome.port.isOpen() || had >= kReadBufferSize) return;
  outcome.received.resize(kReadBufferSize);
  Result<size_t> held =
      outcome.port.readUntil(outcome.received.data() + had, kReadBufferSize - had, Clock::now());
  outcome.received.resize(had + held.value);
}

bool owesRxLine(const Outcome& outcome) {
  return outcome.rxLine == RxLine::kAlways ||
         (outcome.rxLine == RxLine::kIfAny && !outcome.received.empty());
}

}  // namespace

void endCommand(Outcome outcome) {
  Error& error = outcome.error;
  bool stopped = error.kind() == ErrorKind::kStopped || stopSignalTaken() != 0;
  if (stopped && outcome.rxLine != RxLine::kNone) takeWhatTheDriverHolds(outcome);
  if (owesRxLine(outcome)) {
    std::string line;
    auto logRxLine = [&] {
      return logBytes(line, "Rx:", outcome.received.data(), outcome.received.size(),
                      stopped ? Clock::now() + kLastLineWait : kNoDeadline);
    };
    Error logged = logRxLine();
    if (logged.kind() == ErrorKind::kStopped && !stopped) {
      // Standard error was stuck when the stop signal came: once more, within a bounded wait.
      stopped = true;
      takeWhatTheDriverHolds(outcome);
      logged = logRxLine();
    }
    if (logged && !stopped && !error) error = unwrittenLine("Rx line", "standard error", logged);
  }
  // A stop signal taken anywhere ends the command at its next step: no more lines but the Rx line.
  stopped = stopped || stopSignalTaken() != 0;
  if (!error && !stopped && !outcome.verdict.empty()) {
    Error logged = logLine(outcome.verdict);
    if (logged.kind() == ErrorKind::kStopped) {
      stopped = true;
    } else if (logged) {
      error = unwrittenLine("line on the answer", "standard error", logged);
    }
  }
  if (error && error.kind() != ErrorKind::kStopped) logLine(error.message());
  if (Error closed = outcome.port.close()) logLine(closed.message());
  // One that came after the last wait, even during the restore, still ends the process.
  if (stopped || takeHeldStopSignal() != 0) endByStopSignal();
  std::_Exit(error ? 1 : outcome.status);
}
