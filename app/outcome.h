// How a command that holds the device ends: the one way out of both commands.
//
// A command runs until it is done, stopped by a signal or failed, and returns what it came to, its
// Outcome. endCommand turns that into the process's end, the same way for every command: it logs
// the last Rx line the command owes (after a stop signal, with what the driver holds by then, and
// waiting a bounded time for a standard error that is stuck), then the line on what came back,
// puts the device's former settings back and closes it, and ends the process by the stop signal
// that came (whenever it came, the restore included), with status 1 after a failure (its message
// logged), or with the command's own status.
#pragma once

#include <cstddef>
#include <string>

#include "serial/serial_port.h"
#include "util/bytes.h"
#include "util/error.h"

// The most bytes one read takes from the driver, and so the most one Rx line shows.
inline constexpr size_t kReadBufferSize = 1024;

// The Rx line a command still owes when it ends.
enum class RxLine {
  kNone,    // none: logged already, or nothing was received for it
  kAlways,  // one, empty or not (send's answer)
  kIfAny,   // one where a byte came (the monitor's last batch)
};

struct Outcome {
  SerialPort port;  // the device, holding the command's settings until endCommand gives it back
  RxLine rxLine = RxLine::kNone;
  Bytes received{};  // the bytes the owed Rx line shows, at most kReadBufferSize
  // For a command that ends by itself: a line to log after the Rx line (empty for none), and the
  // exit status.
  std::string verdict{};
  int status = 0;
  // Empty when the command ended by itself; kind kStopped when a stop signal ended it; any other
  // kind when it failed, with the message to log.
  Error error{};
};

// Ends the process as `outcome` says (see above). Every path out of a command that opened the
// device comes here.
[[noreturn]] void endCommand(Outcome outcome);
