// The two commands. Both open the port from the process settings the entry hands them; a port
// that cannot be opened is a fatal error.
#pragma once

#include <string>

#include "app/settings.h"

// "send": completes `modbusCommand` (hex text) with its CRC, prints the frame on standard output,
// writes it, and logs the answer as "Rx: <hex>". Returns the answer's hex text. A request text
// that is not whole hex bytes is fatal before the port is touched.
std::string getModbusData(const RS485Config& settings, const std::string& modbusCommand);

// "read": logs every batch of bytes that arrives as "Rx: <hex>", without end.
[[noreturn]] void readData(const RS485Config& settings);
