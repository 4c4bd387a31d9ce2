// Line settings: the checked translation from configured values to a framing and to termios.
//
// Pure functions, no device involved, so every flag can be table-tested (a pty keeps neither
// parity nor character size, so a device cannot show them).
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "util/error.h"

struct PortSettings {
  std::string Address;   // path of the device node
  int32_t BaudRate = 0;  // 0 means 19200
  int32_t DataBits = 0;  // 5 to 8; 0 means 8
  int32_t StopBits = 0;  // 0 or 1 mean one, 2 means two
  std::string Parity;    // "N", "E", "O"; empty means even
  std::chrono::milliseconds readWait{5000};
};

// The framing a port runs with once the defaults are filled in.
struct LineFraming {
  int bitsPerSecond = 0;
  speed_t speedCode = 0;
  int dataBits = 0;
  int stopBits = 0;
  char parity = 0;  // 'N', 'E' or 'O'
};

// Checks the values in the order baud rate, data bits, stop bits, parity; the first unsupported
// one fails with "serial: unsupported baud rate 14400" (character size, stop bits, parity alike).
Result<LineFraming> lineFramingFor(const PortSettings& settings);

// Raw mode with the framing: speed, CSx, CSTOPB, PARENB/PARODD, CREAD, CLOCAL in the control
// flags; INPCK when there is parity; no other flag; every control character 0, so a read returns
// at once with whatever the driver holds.
termios terminalSettingsFor(const LineFraming& framing);

// How long one character takes on the line: start bit, data bits, parity bit and stop bits.
std::chrono::microseconds characterTime(const LineFraming& framing);
