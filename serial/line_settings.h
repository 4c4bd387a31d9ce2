// Line settings: the checked translation from configured values to a framing and to termios.
//
// Pure functions, no device involved, so every flag can be table-tested (a pty keeps neither
// parity nor character size, so a device cannot show them).
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "serial/device_settings.h"
#include "util/error.h"

// How long a read waits for input, and how long send waits for its answer.
inline constexpr std::chrono::milliseconds kReadWait{5000};

struct PortSettings {
  std::string Address;   // path of the device node
  int32_t BaudRate = 0;  // 0 means 19200
  int32_t DataBits = 0;  // 5 to 8; 0 means 8
  int32_t StopBits = 0;  // 0 or 1 mean one, 2 means two
  std::string Parity;    // "N", "E", "O"; empty means even
  std::chrono::milliseconds readWait = kReadWait;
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

// Whether the device runs the framing asked, as far as it can show it. A driver keeps its old
// speed for one it cannot run and still reports success, so the settings must be read back; a
// speed runs as asked when the kernel kept the code asked (it does so within 2 %) or, for a rate
// no code names, when the exact rate is the one asked. A pseudo-terminal has no line and keeps
// neither parity nor character size: only its speeds are compared. Gives what the device runs
// instead, naming both ("the device runs at 9600 bit/s, not 921600", "the device runs 7 data bits,
// not 8", "the device runs parity N, not E", "the device runs 1 stop bit, not 2"), or no error.
Error checkDeviceRuns(const LineFraming& asked, const DeviceSettings& running, bool pseudoTerminal);

// Whether a character device's major number is a pseudo-terminal's (either end, Unix98 or BSD).
bool isPseudoTerminalMajor(unsigned major);

// How long one character takes on the line: start bit, data bits, parity bit and stop bits.
std::chrono::microseconds characterTime(const LineFraming& framing);
