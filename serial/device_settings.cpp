#include "serial/device_settings.h"

// The kernel's termios2 and its ioctls; glibc's <termios.h> must stay out of this file.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace {

struct NamedRate {
  tcflag_t code;
  uint32_t rate;
};

// The kernel's speed codes, in the kernel's own terms (a C library may give speed_t another
// meaning).
constexpr NamedRate kNamedRates[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
    {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
    {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
    {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
    {B3500000, 3500000}, {B4000000, 4000000},
};

uint32_t rateNamedBy(tcflag_t code) {
  for (const NamedRate& named : kNamedRates) {
    if (named.code == code) return named.rate;
  }
  return 0;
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

SpeedCodes speedCodesOf(const DeviceSettings& settings) {
  SpeedCodes codes;
  codes.outputRate = rateNamedBy(settings.controlFlags & CBAUD);
  tcflag_t inputCode = (settings.controlFlags >> IBSHIFT) & CBAUD;
  codes.inputFollowsOutput = inputCode == B0;
  codes.inputRate = rateNamedBy(inputCode);
  return codes;
}

Result<DeviceSettings> readDeviceSettings(int fd) {
  Result<DeviceSettings> result;
  termios2 withRates{};
  if (::ioctl(fd, TCGETS2, &withRates) == 0) {
    copyCommonFields(withRates, result.value);
    result.value.hasBitRates = true;
    result.value.inputSpeed = withRates.c_ispeed;
    result.value.outputSpeed = withRates.c_ospeed;
    return result;
  }
  // qemu's user emulation answers ENOSYS for an ioctl it does not translate; a device that
  // knows only the older request may answer ENOTTY or EINVAL. What TCGETS then says stands.
  if (errno != ENOSYS && errno != ENOTTY && errno != EINVAL) {
    result.error = Error(systemErrorText(errno));
    return result;
  }
  termios plain{};
  if (::ioctl(fd, TCGETS, &plain) != 0) {
    result.error = Error(systemErrorText(errno));
    return result;
  }
  copyCommonFields(plain, result.value);
  return result;
}

Error writeDeviceSettings(int fd, const DeviceSettings& settings) {
  int status;
  if (settings.hasBitRates) {
    termios2 withRates{};
    copyCommonFields(settings, withRates);
    withRates.c_ispeed = settings.inputSpeed;
    withRates.c_ospeed = settings.outputSpeed;
    status = ::ioctl(fd, TCSETS2, &withRates);
  } else {
    termios plain{};
    copyCommonFields(settings, plain);
    status = ::ioctl(fd, TCSETS, &plain);
  }
  if (status != 0) return Error(systemErrorText(errno));
  return Error();
}
