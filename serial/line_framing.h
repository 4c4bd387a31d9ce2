// The framing a line runs, and the time its characters take on the wire.
//
// Pure values and arithmetic: the port and the settings built for the kernel both speak in these
// terms, and the read loop reckons its waits with them.
#pragma once

#include <chrono>
#include <cstddef>

// A line's framing once the defaults are filled in and every value is checked.
struct LineFraming {
  int baud = 0;  // bits per second, one the kernel has a speed code for
  int dataBits = 0;
  int stopBits = 0;
  char parity = 0;  // 'N', 'E' or 'O'
};

// How long one character takes on the line: start bit, data bits, parity bit and stop bits,
// rounded up to the microsecond, so never 0.
std::chrono::microseconds characterTime(const LineFraming& framing);

// The longest wait for `queued` bytes to leave the driver at `perCharacter`: the time they take on
// the line, plus as long again as a UART's own FIFO (64 bytes on common ones) needs, plus 100 ms
// for the timers on the way.
std::chrono::microseconds drainTimeFor(size_t queued, std::chrono::microseconds perCharacter);
