// The two commands. Both open the port from the process settings the entry hands them; a port
// that cannot be opened is a fatal error.
#pragma once

#include <string>

#include "app/settings.h"

// The exit statuses of "send", which tell a script what came back (1 is a fatal error's).
inline constexpr int kStatusAnswered = 0;  // an answer that checks, or a broadcast
inline constexpr int kStatusRefused = 2;   // the device answered with an exception
inline constexpr int kStatusNoAnswer = 3;  // nothing but line noise or the adapter's echo came
inline constexpr int kStatusBroken = 4;    // an answer began but does not check

struct SendResult {
  std::string answer;  // the bytes received, as hex text
  int status = kStatusAnswered;
};

// "send": completes `modbusCommand` (hex text) with its CRC, prints the frame on standard output,
// writes it, and logs what came back as "Rx: <hex>", then, for an exception or an answer that
// does not check, a line that says so. A request text that is not whole hex bytes, or not 2 to
// 254 of them, is fatal before the port is touched.
SendResult getModbusData(const RS485Config& settings, const std::string& modbusCommand);

// "read": logs every batch of bytes that arrives as "Rx: <hex>", without end.
[[noreturn]] void readData(const RS485Config& settings);
