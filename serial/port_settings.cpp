/*
 * Translates the configured values of a line into a framing, field by field, giving up at the
 * first unsupported one. The framing is built inside the result, so a failed result still holds
 * the fields set before the failure.
 */
#include "serial/port_settings.h"

#include "serial/terminal_settings.h"

namespace {

constexpr int kDefaultBaud = 19200;
constexpr int kDefaultDataBits = 8;

}  // namespace

Result<LineFraming> framingFor(const PortSettings& settings) {
  Result<LineFraming> result;
  LineFraming& framing = result.value;

  framing.baud = settings.BaudRate == 0 ? kDefaultBaud : settings.BaudRate;
  if (!kernelNamesBaud(framing.baud)) {
    result.error = Error("serial: unsupported baud rate " + std::to_string(settings.BaudRate));
    return result;
  }

  framing.dataBits = settings.DataBits == 0 ? kDefaultDataBits : settings.DataBits;
  // A configured 0 is already 8 here, so 4, 9 and negative values fail.
  if (framing.dataBits < 5 || framing.dataBits > 8) {
    result.error = Error("serial: unsupported character size " + std::to_string(settings.DataBits));
    return result;
  }

  if (settings.StopBits < 0 || settings.StopBits > 2) {
    result.error = Error("serial: unsupported stop bits " + std::to_string(settings.StopBits));
    return result;
  }
  framing.stopBits = settings.StopBits == 2 ? 2 : 1;

  // Even parity is what the Modbus serial line prescribes when nothing is said.
  const std::string& parity = settings.Parity;
  // The match is exact and case-sensitive: "n" or "Even" ends as an error, not cut to its first
  // letter.
  if (parity.empty() || parity == "E") {
    framing.parity = 'E';
  } else if (parity == "N" || parity == "O") {
    framing.parity = parity[0];
  } else {
    result.error = Error("serial: unsupported parity " + parity);
  }
  return result;
}
