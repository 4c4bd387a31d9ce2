#include "serial/terminal_settings.h"

// The kernel's termios2 and its ioctls; glibc's <termios.h> must stay out of this file.
#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "serial/driver_facts.h"

namespace {

struct SpeedCode {
  uint32_t baud;
  tcflag_t code;
};

// Every baud the kernel has a speed code for from 50 up, in the kernel's own terms (a C library
// may give speed_t another meaning).
constexpr SpeedCode kSpeedCodes[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// "the device runs at 9600 bit/s, not 921600", after `saying` ("the device runs at ").
Error baudMismatch(const char* saying, uint32_t running, int asked) {
  return Error(saying + std::to_string(running) + " bit/s, not " + std::to_string(asked));
}

constexpr tcflag_t kCharacterSizes[] = {CS5, CS6, CS7, CS8};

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

// Whether one direction runs the baud asked, and the baud to name when it does not: the exact one
// where the device gives it, else the one its code names. A code kept is the kernel's own verdict
// (it keeps one within 2 % of the baud the driver runs); a baud kept as a number gets the same 2 %,
// counted from the baud asked and without rounding, so that 49 passes for 50.
struct BaudRead {
  bool asAsked;
  uint32_t shown;
};

BaudRead readBaud(tcflag_t code, bool hasExact, uint32_t exactBaud, int asked) {
  uint32_t wanted = static_cast<uint32_t>(asked);
  uint32_t codeBaud = baudNamedBy(code);
  bool asAsked;
  if (codeBaud != 0) {
    asAsked = codeBaud == wanted;
  } else {
    uint64_t off = exactBaud > wanted ? exactBaud - wanted : wanted - exactBaud;
    asAsked = code == BOTHER && hasExact && off * 50 <= wanted;
  }
  return {asAsked, hasExact ? exactBaud : codeBaud};
}

// Whether TCGETS or TCSETS may serve where TCGETS2 or TCSETS2 failed with `error`: qemu's user
// emulation answers ENOSYS for an ioctl it does not translate, and a device that knows only the
// older request may answer ENOTTY or EINVAL.
bool olderRequestMayServe(int error) {
  return error == ENOSYS || error == ENOTTY || error == EINVAL;
}

template <typename KernelTermios>
void copyCommonFields(const KernelTermios& from, TerminalSettings& to) {
  to.inputFlags = from.c_iflag;
  to.outputFlags = from.c_oflag;
  to.controlFlags = from.c_cflag;
  to.localFlags = from.c_lflag;
  to.lineDiscipline = from.c_line;
  static_assert(sizeof from.c_cc == sizeof to.controlCharacters);
  std::memcpy(to.controlCharacters.data(), from.c_cc, sizeof from.c_cc);
}

template <typename KernelTermios>
void copyCommonFields(const TerminalSettings& from, KernelTermios& to) {
  to.c_iflag = from.inputFlags;
  to.c_oflag = from.outputFlags;
  to.c_cflag = from.controlFlags;
  to.c_lflag = from.localFlags;
  to.c_line = from.lineDiscipline;
  std::memcpy(to.c_cc, from.controlCharacters.data(), sizeof to.c_cc);
}

}  // namespace

uint32_t speedCodeFor(int64_t baud) {
  for (const SpeedCode& named : kSpeedCodes) {
    if (named.baud == baud) return named.code;
  }
  return B0;
}

bool kernelNamesBaud(int64_t baud) { return speedCodeFor(baud) != B0; }

uint32_t baudNamedBy(uint32_t speedCode) {
  for (const SpeedCode& named : kSpeedCodes) {
    if (named.code == speedCode) return named.baud;
  }
  return 0;
}

TerminalSettings terminalSettingsFor(const LineFraming& framing) {
  TerminalSettings settings;
  settings.controlFlags =
      speedCodeFor(framing.baud) | kCharacterSizes[framing.dataBits - 5] | CREAD | CLOCAL;
  if (framing.stopBits == 2) settings.controlFlags |= CSTOPB;
  if (framing.parity != 'N') {
    settings.controlFlags |= PARENB;
    if (framing.parity == 'O') settings.controlFlags |= PARODD;
    settings.inputFlags = INPCK;
  }
  // No input code of its own (CIBAUD 0): the input runs at the output's speed.
  settings.inputBaud = settings.outputBaud = static_cast<uint32_t>(framing.baud);
  return settings;
}

Error checkDeviceRuns(const LineFraming& asked, const TerminalSettings& running,
                      bool pseudoTerminal) {
  tcflag_t flags = running.controlFlags;
  BaudRead output = readBaud(flags & CBAUD, running.hasBauds, running.outputBaud, asked.baud);
  if (!output.asAsked) return baudMismatch("the device runs at ", output.shown, asked.baud);
  // An input code of B0 means the input has none of its own and runs at the output's speed.
  tcflag_t inputCode = (flags >> IBSHIFT) & CBAUD;
  if (inputCode != B0) {
    BaudRead input = readBaud(inputCode, running.hasBauds, running.inputBaud, asked.baud);
    if (!input.asAsked) return baudMismatch("the device receives at ", input.shown, asked.baud);
  }
  if (pseudoTerminal) return Error();

  int dataBits = dataBitsOf(flags);
  if (dataBits != asked.dataBits) {
    return Error("the device runs " + std::to_string(dataBits) + " data bits, not " +
                 std::to_string(asked.dataBits));
  }
  char parity = parityOf(flags);
  if (parity != asked.parity) {
    return Error(std::string("the device runs parity ") + parity + ", not " + asked.parity);
  }
  int stopBits = (flags & CSTOPB) ? 2 : 1;
  if (stopBits != asked.stopBits) {
    std::string unit = stopBits == 1 ? " stop bit" : " stop bits";
    return Error("the device runs " + std::to_string(stopBits) + unit + ", not " +
                 std::to_string(asked.stopBits));
  }
  return Error();
}

Error checkDriverRuns(std::string_view driver, uint16_t release, const LineFraming& asked) {
  for (const HiddenBaud& hidden : factsOf(driver).hiddenBauds) {
    if (hidden.asked == static_cast<uint32_t>(asked.baud) && holdsFor(hidden, release)) {
      return baudMismatch("the device runs at ", hidden.runs, asked.baud);
    }
  }
  return Error();
}

Result<TerminalSettings> readTerminalSettings(int fd) {
  Result<TerminalSettings> result;
  termios2 withBauds{};
  if (::ioctl(fd, TCGETS2, &withBauds) == 0) {
    copyCommonFields(withBauds, result.value);
    result.value.inputBaud = withBauds.c_ispeed;
    result.value.outputBaud = withBauds.c_ospeed;
    return result;
  }
  if (!olderRequestMayServe(errno)) {
    result.error = Error(systemErrorText(errno));
    return result;
  }
  termios plain{};
  if (::ioctl(fd, TCGETS, &plain) != 0) {
    result.error = Error(systemErrorText(errno));
    return result;
  }
  copyCommonFields(plain, result.value);
  result.value.hasBauds = false;
  return result;
}

Error writeTerminalSettings(int fd, const TerminalSettings& settings) {
  if (settings.hasBauds) {
    termios2 withBauds{};
    copyCommonFields(settings, withBauds);
    withBauds.c_ispeed = settings.inputBaud;
    withBauds.c_ospeed = settings.outputBaud;
    if (::ioctl(fd, TCSETS2, &withBauds) == 0) return Error();
    if (!olderRequestMayServe(errno)) return Error(systemErrorText(errno));
  }
  termios plain{};
  copyCommonFields(settings, plain);
  if (::ioctl(fd, TCSETS, &plain) != 0) return Error(systemErrorText(errno));
  return Error();
}

Result<bool> readLowLatency(int fd) {
  serial_struct serial{};
  if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return {false, Error(systemErrorText(errno))};
  return {(serial.flags & ASYNC_LOW_LATENCY) != 0, Error()};
}

Error writeLowLatency(int fd, bool lowLatency) {
  serial_struct serial{};
  if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return Error(systemErrorText(errno));
  if (lowLatency) {
    serial.flags |= ASYNC_LOW_LATENCY;
  } else {
    serial.flags &= ~ASYNC_LOW_LATENCY;
  }
  if (::ioctl(fd, TIOCSSERIAL, &serial) != 0) return Error(systemErrorText(errno));
  return Error();
}

Result<size_t> unsentByteCount(int fd) {
  int count = 0;
  if (::ioctl(fd, TIOCOUTQ, &count) != 0) return {0, Error(systemErrorText(errno))};
  if (count > 0) return {static_cast<size_t>(count), Error()};
  // The driver's queue leaves out the UART's own FIFO, which still sends; a UART driver says
  // whether its transmitter is empty, others (USB adapters, ptys) refuse to and count alone.
  unsigned int lineStatus = 0;
  if (::ioctl(fd, TIOCSERGETLSR, &lineStatus) == 0 && !(lineStatus & TIOCSER_TEMT)) {
    return {1, Error()};
  }
  return {0, Error()};
}
