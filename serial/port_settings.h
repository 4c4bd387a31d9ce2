// PortSettings, the configured values of a line as the commands hand them to the serial facility,
// and the framing they give once checked.
//
// Pure: no device is involved, so every value can be table-tested. The kernel's terms for a
// framing (flags and speed codes) are serial/terminal_settings' business; this part asks it only
// whether the kernel has a speed code for a baud.
#pragma once

#include <cstdint>
#include <string>

#include "serial/line_framing.h"
#include "util/error.h"

// The values openPort takes from the process settings: the device node to open and the line's
// values as configured, 0 or empty where the default applies.
struct PortSettings {
  std::string Address{};  // path of the device node
  int32_t BaudRate = 0;   // 0 means 19200
  int32_t DataBits = 0;   // 5 to 8; 0 means 8
  int32_t StopBits = 0;   // 0 or 1 mean one, 2 means two
  std::string Parity{};   // "N", "E", "O"; empty means even
};

// The framing `settings` ask for, the defaults filled in. The values are checked in the order baud
// rate, data bits, stop bits, parity; the first unsupported one fails, its message naming the value
// as configured. The bauds supported are those the kernel has a speed code for, from 50 to 4000000.
Result<LineFraming> framingFor(const PortSettings& settings);
