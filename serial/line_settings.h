// Line settings: the checked translation from configured values to the framing a port runs.
//
// Pure functions, no device involved, so every value can be table-tested. The kernel's terms for a
// framing (flags and speed codes) are serial/device_settings' business; this part asks it only
// whether the kernel has a speed code for a baud.
#pragma once

#include <cstdint>
#include <string>

#include "serial/line_framing.h"
#include "util/error.h"

// The settings openPort builds from the process settings: the device node the port opens, and the
// line's values as configured, which lineFramingFor checks into the framing the port applies.
struct PortSettings {
  std::string Address;   // path of the device node
  int32_t BaudRate = 0;  // 0 means 19200
  int32_t DataBits = 0;  // 5 to 8; 0 means 8
  int32_t StopBits = 0;  // 0 or 1 mean one, 2 means two
  std::string Parity;    // "N", "E", "O"; empty means even
};

// The framing of the configured values, the defaults filled in. The values are checked in the
// order baud rate, data bits, stop bits, parity; the first unsupported one fails, its message
// naming the value as configured. The bauds supported are those the kernel has a code for, from
// 50 to 4000000.
Result<LineFraming> lineFramingFor(int32_t baudRate, int32_t dataBits, int32_t stopBits,
                                   const std::string& parity);
