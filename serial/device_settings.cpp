#include "serial/device_settings.h"

// The kernel's termios2 and its ioctls; glibc's <termios.h> must stay out of this file.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace {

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
  // qemu's user emulation answers ENOSYS for an ioctl it does not translate.
  if (errno != ENOSYS) {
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
