// Line settings: the checked translation from configured values to the framing a port runs.
//
// Pure functions, no device involved, so every value can be table-tested. The kernel's terms for a
// framing (flags and speed codes) are serial/device_settings' business; this part asks it only
// whether the kernel names a rate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/error.h"

struct PortSettings {
  std::string Address;   // path of the device node
  int32_t BaudRate = 0;  // 0 means 19200
  int32_t DataBits = 0;  // 5 to 8; 0 means 8
  int32_t StopBits = 0;  // 0 or 1 mean one, 2 means two
  std::string Parity;    // "N", "E", "O"; empty means even
};

// The framing a port runs with once the defaults are filled in.
struct LineFraming {
  int bitsPerSecond = 0;  // one the kernel names
  int dataBits = 0;
  int stopBits = 0;
  char parity = 0;  // 'N', 'E' or 'O'
};

// Checks the values in the order baud rate, data bits, stop bits, parity; the first unsupported
// one fails with "serial: unsupported baud rate 14400" (character size, stop bits, parity alike).
// The rates supported are those the kernel has a code for, from 50 to 4000000 bit/s.
Result<LineFraming> lineFramingFor(const PortSettings& settings);

// Whether a character device's major number is a pseudo-terminal's (either end, Unix98 or BSD).
bool isPseudoTerminalMajor(unsigned major);

// How long one character takes on the line: start bit, data bits, parity bit and stop bits.
std::chrono::microseconds characterTime(const LineFraming& framing);

// The longest wait for `queued` bytes to leave the driver at `perCharacter`: the time they take on
// the line, plus as long again as a UART's own FIFO (64 bytes on common ones) needs, plus 100 ms
// for the timers on the way.
std::chrono::microseconds drainTimeFor(size_t queued, std::chrono::microseconds perCharacter);
