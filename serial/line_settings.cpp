#include "serial/line_settings.h"

#include <cstring>
#include <string_view>

namespace {

struct Speed {
  int bitsPerSecond;
  speed_t code;
};

// Every speed the Linux terminal interface has a code for from 50 bit/s up.
constexpr Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

constexpr tcflag_t kCharacterSizes[] = {CS5, CS6, CS7, CS8};

// Device majors of pseudo-terminals: Unix98 masters and slaves, and the old BSD pairs.
constexpr unsigned kUnix98MasterMajors[] = {128, 135};
constexpr unsigned kUnix98SlaveMajors[] = {136, 143};
constexpr unsigned kBsdMasterMajor = 2;
constexpr unsigned kBsdSlaveMajor = 3;

int dataBitsOf(tcflag_t controlFlags) {
  for (int size = 5; size <= 8; ++size) {
    if ((controlFlags & CSIZE) == kCharacterSizes[size - 5]) return size;
  }
  return 0;
}

char parityOf(tcflag_t controlFlags) {
  if (!(controlFlags & PARENB)) return 'N';
  return (controlFlags & PARODD) ? 'O' : 'E';
}

}  // namespace

Result<LineFraming> lineFramingFor(const PortSettings& settings) {
  Result<LineFraming> result;
  LineFraming& framing = result.value;

  framing.bitsPerSecond = settings.BaudRate == 0 ? 19200 : settings.BaudRate;
  bool known = false;
  for (const Speed& speed : kSpeeds) {
    if (speed.bitsPerSecond == framing.bitsPerSecond) {
      framing.speedCode = speed.code;
      known = true;
    }
  }
  if (!known) {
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

termios terminalSettingsFor(const LineFraming& framing) {
  termios settings;
  std::memset(&settings, 0, sizeof settings);
  settings.c_cflag = kCharacterSizes[framing.dataBits - 5] | CREAD | CLOCAL;
  if (framing.stopBits == 2) settings.c_cflag |= CSTOPB;
  if (framing.parity != 'N') {
    settings.c_cflag |= PARENB;
    if (framing.parity == 'O') settings.c_cflag |= PARODD;
    settings.c_iflag = INPCK;
  }
  // Sets the speed code in the control flags as well as in both speed fields.
  ::cfsetispeed(&settings, framing.speedCode);
  ::cfsetospeed(&settings, framing.speedCode);
  return settings;
}

namespace {

// Whether one direction runs the rate asked, and the rate to name when it does not: the exact one
// where the device gives it, else the one its code names.
struct RateRead {
  bool asAsked;
  uint32_t shown;
};

RateRead readRate(uint32_t codeRate, bool hasExact, uint32_t exactRate, int asked) {
  uint32_t wanted = static_cast<uint32_t>(asked);
  bool asAsked = codeRate != 0 ? codeRate == wanted : hasExact && exactRate == wanted;
  return {asAsked, hasExact ? exactRate : codeRate};
}

// "the device <verb><ran><unit>, not <asked>": what the device runs instead of what was asked,
// built in one place (each concatenation inlined costs the binary a kilobyte).
Error runsInstead(std::string_view verb, const std::string& ran, std::string_view unit,
                  const std::string& asked) {
  std::string text = "the device ";
  text.append(verb).append(ran).append(unit).append(", not ").append(asked);
  return Error(std::move(text));
}

}  // namespace

Error checkDeviceRuns(const LineFraming& asked, const DeviceSettings& running,
                      bool pseudoTerminal) {
  tcflag_t flags = running.controlFlags;
  SpeedCodes codes = speedCodesOf(running);
  std::string wanted = std::to_string(asked.bitsPerSecond);
  RateRead output =
      readRate(codes.outputRate, running.hasBitRates, running.outputSpeed, asked.bitsPerSecond);
  if (!output.asAsked) {
    return runsInstead("runs at ", std::to_string(output.shown), " bit/s", wanted);
  }
  if (!codes.inputFollowsOutput) {
    RateRead input =
        readRate(codes.inputRate, running.hasBitRates, running.inputSpeed, asked.bitsPerSecond);
    if (!input.asAsked) {
      return runsInstead("receives at ", std::to_string(input.shown), " bit/s", wanted);
    }
  }
  if (pseudoTerminal) return Error();

  int dataBits = dataBitsOf(flags);
  if (dataBits != asked.dataBits) {
    return runsInstead("runs ", std::to_string(dataBits), " data bits",
                       std::to_string(asked.dataBits));
  }
  char parity = parityOf(flags);
  if (parity != asked.parity) {
    return runsInstead("runs parity ", std::string(1, parity), "", std::string(1, asked.parity));
  }
  int stopBits = (flags & CSTOPB) ? 2 : 1;
  if (stopBits != asked.stopBits) {
    return runsInstead("runs ", std::to_string(stopBits),
                       stopBits == 1 ? " stop bit" : " stop bits", std::to_string(asked.stopBits));
  }
  return Error();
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
