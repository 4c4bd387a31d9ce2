// The two commands. Each opens the device from the process settings the entry hands it, runs until
// it is done, stopped by a signal or failed, and returns its Outcome, which endCommand
// (app/outcome.h) turns into the process's end. What is wrong before the device is opened (a
// request no frame can hold, values the line cannot use, a device that cannot be opened) is fatal
// at once: nothing of the device's is to be given back then.
#pragma once

#include <string>

#include "app/outcome.h"
#include "app/settings.h"

// The exit statuses of "send", which tell a script what came back (1 is a fatal error's).
inline constexpr int kStatusAnswered = 0;  // an answer that checks, or a broadcast
inline constexpr int kStatusRefused = 2;   // the device answered with an exception
inline constexpr int kStatusNoAnswer = 3;  // nothing but line noise or the adapter's echo came
inline constexpr int kStatusBroken = 4;    // an answer began but does not check

// "send": completes `modbusCommand` (hex text) with its CRC, prints the frame on standard output,
// writes it, and reads what comes back, as much as the answer needs and no more. The Outcome owes
// the Rx line of what came, with a line on an answer that is an exception or does not check, and
// the status that tells what came back. A request text that is not whole hex bytes, or that no
// frame can hold (modbus/frame.h), is fatal before the device is touched.
Outcome getModbusData(const RS485Config& settings, const std::string& modbusCommand);

// "read": logs every batch of bytes that arrives as "Rx: <hex>", without end; a device that goes
// away is opened again once it is back. It returns only when a stop signal or a failure ends it,
// owing the batch it had not logged yet.
Outcome readData(const RS485Config& settings);
