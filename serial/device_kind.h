// What kind of device stands behind a serial device node: a pseudo-terminal, or a tty whose driver
// the kernel names in sysfs. Both are read from the device's numbers, never from its path.
#pragma once

#include <string>

// Whether a character device's major number is a pseudo-terminal's (either end, Unix98 or BSD).
bool isPseudoTerminalMajor(unsigned major);

// The name of the driver of the character device MAJOR:MINOR, as the kernel gives it under the
// sysfs tree at `sysfsRoot` ("/sys"): the last part of the link
// dev/char/MAJOR:MINOR/device/driver ("ch341-uart", "ftdi_sio"). Empty where there is no such link
// (a pseudo-terminal, a virtual tty with no device behind it, no sysfs).
std::string driverNameOf(const std::string& sysfsRoot, unsigned major, unsigned minor);
