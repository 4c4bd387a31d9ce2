#include "serial/line_settings.h"

#include "serial/device_settings.h"

namespace {

// Device majors of pseudo-terminals: Unix98 masters and slaves, and the old BSD pairs.
constexpr unsigned kUnix98MasterMajors[] = {128, 135};
constexpr unsigned kUnix98SlaveMajors[] = {136, 143};
constexpr unsigned kBsdMasterMajor = 2;
constexpr unsigned kBsdSlaveMajor = 3;

}  // namespace

Result<LineFraming> lineFramingFor(const PortSettings& settings) {
  Result<LineFraming> result;
  LineFraming& framing = result.value;

  framing.bitsPerSecond = settings.BaudRate == 0 ? 19200 : settings.BaudRate;
  if (!kernelNamesRate(framing.bitsPerSecond)) {
    result.error = Error("serial: unsupported baud rate " + std::to_string(settings.BaudRate));
    return result;
  }

  framing.dataBits = settings.DataBits == 0 ? 8 : settings.DataBits;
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
  if (settings.Parity.empty() || settings.Parity == "E") {
    framing.parity = 'E';
  } else if (settings.Parity == "N" || settings.Parity == "O") {
    framing.parity = settings.Parity[0];
  } else {
    result.error = Error("serial: unsupported parity " + settings.Parity);
  }
  return result;
}

bool isPseudoTerminalMajor(unsigned major) {
  return (major >= kUnix98MasterMajors[0] && major <= kUnix98MasterMajors[1]) ||
         (major >= kUnix98SlaveMajors[0] && major <= kUnix98SlaveMajors[1]) ||
         major == kBsdMasterMajor || major == kBsdSlaveMajor;
}

std::chrono::microseconds characterTime(const LineFraming& framing) {
  int bits = 1 + framing.dataBits + (framing.parity == 'N' ? 0 : 1) + framing.stopBits;
  return std::chrono::microseconds((bits * 1000000LL + framing.bitsPerSecond - 1) /
                                   framing.bitsPerSecond);
}

std::chrono::microseconds drainTimeFor(size_t queued, std::chrono::microseconds perCharacter) {
  constexpr size_t kFifoAllowance = 64;
  constexpr std::chrono::microseconds kTimerMargin{100000};
  return static_cast<std::chrono::microseconds::rep>(queued + kFifoAllowance) * perCharacter +
         kTimerMargin;
}
