#include "serial/device_settings.h"

// The kernel's termios2 and its ioctls; glibc's <termios.h> must stay out of this file.
#include <asm/termbits.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "serial/line_settings.h"

namespace {

struct NamedRate {
  uint32_t rate;
  tcflag_t code;
};

// Every speed the kernel has a code for from 50 bit/s up, in the kernel's own terms (a C library
// may give speed_t another meaning).
constexpr NamedRate kNamedRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// A speed a driver gives its chip in place of the one asked, while the kernel keeps the one asked.
struct HiddenRate {
  std::string_view driver;
  uint32_t asked;
  uint32_t runs;
};

// The ch341 driver (CH340 and CH341 USB adapters; "ch341-uart" is its usb-serial driver, which
// the tty's device is bound to) programs the chip's divisor from a 48 MHz clock, rounded to the
// nearest its prescalers allow and clamped to 3000000 bit/s, and does not tell the kernel the
// rate that gives (ch341_get_divisor in Linux 6.1). Worked through that rule, with or without its
// limited-prescaler quirk, every other named rate is within 0.8 % of the one asked; these are not.
constexpr HiddenRate kHiddenRates[] = {
    {"ch341-uart", 1152000, 1200000},
    {"ch341-uart", 2500000, 2000000},
    {"ch341-uart", 3500000, 3000000},
    {"ch341-uart", 4000000, 3000000},
};

// "the device runs at 9600 bit/s, not 921600", after `saying` ("the device runs at ").
Error speedMismatch(const char* saying, uint32_t running, int asked) {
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

// Whether one direction runs the rate asked, and the rate to name when it does not: the exact one
// where the device gives it, else the one its code names. A code kept is the kernel's own verdict
// (it keeps one within 2 % of the rate the driver runs); a rate kept as a number gets the same 2 %,
// counted from the rate asked and without rounding, so that 49 passes for 50.
struct RateRead {
  bool asAsked;
  uint32_t shown;
};

RateRead readRate(tcflag_t code, bool hasExact, uint32_t exactRate, int asked) {
  uint32_t wanted = static_cast<uint32_t>(asked);
  uint32_t codeRate = rateNamedBy(code);
  bool asAsked;
  if (codeRate != 0) {
    asAsked = codeRate == wanted;
  } else {
    uint64_t off = exactRate > wanted ? exactRate - wanted : wanted - exactRate;
    asAsked = code == BOTHER && hasExact && off * 50 <= wanted;
  }
  return {asAsked, hasExact ? exactRate : codeRate};
}

// Whether TCGETS or TCSETS may serve where TCGETS2 or TCSETS2 failed with `error`: qemu's user
// emulation answers ENOSYS for an ioctl it does not translate, and a device that knows only the
// older request may answer ENOTTY or EINVAL.
bool olderRequestMayServe(int error) {
  return error == ENOSYS || error == ENOTTY || error == EINVAL;
}

template <typename KernelTermios>
void copyCommonFields(const KernelTermios& from, DeviceSettings& to) {
  to.inputFlags = from.c_iflag;
  to.outputFlags = from.c_oflag;
  to.controlFlags = from.c_cflag;
  to.localFlags = from.c_lflag;
  to.lineDiscipline = from.c_line;
  static_assert(sizeof from.c_cc == sizeof to.controlCharacters);
  std::memcpy(to.controlCharacters.data(), from.c_cc, sizeof from.c_cc);
}

template <typename KernelTermios>
void copyCommonFields(const DeviceSettings& from, KernelTermios& to) {
  to.c_iflag = from.inputFlags;
  to.c_oflag = from.outputFlags;
  to.c_cflag = from.controlFlags;
  to.c_lflag = from.localFlags;
  to.c_line = from.lineDiscipline;
  std::memcpy(to.c_cc, from.controlCharacters.data(), sizeof to.c_cc);
}

}  // namespace

uint32_t speedCodeFor(int64_t bitsPerSecond) {
  for (const NamedRate& named : kNamedRates) {
    if (named.rate == bitsPerSecond) return named.code;
  }
  return B0;
}

bool kernelNamesRate(int64_t bitsPerSecond) { return speedCodeFor(bitsPerSecond) != B0; }

uint32_t rateNamedBy(uint32_t speedCode) {
  for (const NamedRate& named : kNamedRates) {
    if (named.code == speedCode) return named.rate;
  }
  return 0;
}

DeviceSettings deviceSettingsFor(const LineFraming& framing) {
  DeviceSettings settings;
  settings.controlFlags =
      speedCodeFor(framing.bitsPerSecond) | kCharacterSizes[framing.dataBits - 5] | CREAD | CLOCAL;
  if (framing.stopBits == 2) settings.controlFlags |= CSTOPB;
  if (framing.parity != 'N') {
    settings.controlFlags |= PARENB;
    if (framing.parity == 'O') settings.controlFlags |= PARODD;
    settings.inputFlags = INPCK;
  }
  // No input code of its own (CIBAUD 0): the input runs at the output's speed.
  settings.inputSpeed = settings.outputSpeed = static_cast<uint32_t>(framing.bitsPerSecond);
  return settings;
}

Error checkDeviceRuns(const LineFraming& asked, const DeviceSettings& running,
                      bool pseudoTerminal) {
  tcflag_t flags = running.controlFlags;
  RateRead output =
      readRate(flags & CBAUD, running.hasBitRates, running.outputSpeed, asked.bitsPerSecond);
  if (!output.asAsked) {
    return speedMismatch("the device runs at ", output.shown, asked.bitsPerSecond);
  }
  // An input code of B0 means the input has none of its own and runs at the output's speed.
  tcflag_t inputCode = (flags >> IBSHIFT) & CBAUD;
  if (inputCode != B0) {
    RateRead input =
        readRate(inputCode, running.hasBitRates, running.inputSpeed, asked.bitsPerSecond);
    if (!input.asAsked) {
      return speedMismatch("the device receives at ", input.shown, asked.bitsPerSecond);
    }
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

Error checkDriverRuns(std::string_view driver, const LineFraming& asked) {
  for (const HiddenRate& hidden : kHiddenRates) {
    if (hidden.driver == driver && hidden.asked == static_cast<uint32_t>(asked.bitsPerSecond)) {
      return speedMismatch("the device runs at ", hidden.runs, asked.bitsPerSecond);
    }
  }
  return Error();
}

std::string driverNameOf(const std::string& sysfsRoot, unsigned major, unsigned minor) {
  char link[PATH_MAX];
  int length = std::snprintf(link, sizeof link, "%s/dev/char/%u:%u/device/driver",
                             sysfsRoot.c_str(), major, minor);
  if (length < 0 || static_cast<size_t>(length) >= sizeof link) return "";
  char target[PATH_MAX];
  ssize_t size = ::readlink(link, target, sizeof target);
  if (size <= 0 || static_cast<size_t>(size) == sizeof target) return "";
  std::string_view path(target, static_cast<size_t>(size));
  return std::string(path.substr(path.rfind('/') + 1));
}

Result<DeviceSettings> readDeviceSettings(int fd) {
  Result<DeviceSettings> result;
  termios2 withRates{};
  if (::ioctl(fd, TCGETS2, &withRates) == 0) {
    copyCommonFields(withRates, result.value);
    result.value.inputSpeed = withRates.c_ispeed;
    result.value.outputSpeed = withRates.c_ospeed;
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
  result.value.hasBitRates = false;
  return result;
}

Error writeDeviceSettings(int fd, const DeviceSettings& settings) {
  if (settings.hasBitRates) {
    termios2 withRates{};
    copyCommonFields(settings, withRates);
    withRates.c_ispeed = settings.inputSpeed;
    withRates.c_ospeed = settings.outputSpeed;
    if (::ioctl(fd, TCSETS2, &withRates) == 0) return Error();
    if (!olderRequestMayServe(errno)) return Error(systemErrorText(errno));
  }
  termios plain{};
  copyCommonFields(settings, plain);
  if (::ioctl(fd, TCSETS, &plain) != 0) return Error(systemErrorText(errno));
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
