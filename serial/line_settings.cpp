/*
 * Checks the configured values in turn and fills the framing in place, returning early at a bad
 * baud, size or stop bit count. After a failure the value is only partly filled, so the error must
 * be looked at first.
 */
#include "serial/line_settings.h"

#include "serial/device_settings.h"

Result<LineFraming> lineFramingFor(int32_t baudRate, int32_t dataBits, int32_t stopBits,
                                   const std::string& parity) {
  Result<LineFraming> result;
  LineFraming& framing = result.value;

  framing.baud = baudRate == 0 ? 19200 : baudRate;
  if (!kernelNamesBaud(framing.baud)) {
    result.error = Error("serial: unsupported baud rate " + std::to_string(baudRate));
    return result;
  }

  framing.dataBits = dataBits == 0 ? 8 : dataBits;
  if (framing.dataBits < 5 || framing.dataBits > 8) {
    result.error = Error("serial: unsupported character size " + std::to_string(dataBits));
    return result;
  }

  // Tested before the mapping below, which would quietly turn 3 or -1 into 1.
  if (stopBits < 0 || stopBits > 2) {
    result.error = Error("serial: unsupported stop bits " + std::to_string(stopBits));
    return result;
  }
  framing.stopBits = stopBits == 2 ? 2 : 1;

  // Even parity is what the Modbus serial line prescribes when nothing is said.
  if (parity.empty() || parity == "E") {
    framing.parity = 'E';
  } else if (parity == "N" || parity == "O") {
    framing.parity = parity[0];
  } else {
    // Parity stays 0 here, and the common return carries the error.
    result.error = Error("serial: unsupported parity " + parity);
  }
  return result;
}
