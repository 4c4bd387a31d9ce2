// What kind of device stands behind a serial device node: a pseudo-terminal, or a tty whose driver
// the kernel names in sysfs, and whether its bytes take their time on a line. All are read from
// the device's numbers, never from its path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Whether a character device's major number is a pseudo-terminal's (either end, Unix98 or BSD).
bool isPseudoTerminalMajor(unsigned major);

// The name of the driver of the character device MAJOR:MINOR, as the kernel gives it under the
// sysfs tree at `sysfsRoot` ("/sys"): the last part of the link
// dev/char/MAJOR:MINOR/device/driver ("ch341-uart", "ftdi_sio"). Empty where there is no such link
// (a pseudo-terminal, a virtual tty with no device behind it, no sysfs).
std::string driverNameOf(const std::string& sysfsRoot, unsigned major, unsigned minor);

// The release of the USB device behind the character device MAJOR:MINOR (its bcdDevice, 0x0600
// for an FT232R), read where a USB serial driver's port has it: the device two levels above the
// port, dev/char/MAJOR:MINOR/device/../../bcdDevice under `sysfsRoot`. 0 where there is none (not
// a USB device, no sysfs).
uint16_t usbReleaseOf(const std::string& sysfsRoot, unsigned major, unsigned minor);

// Whether the bytes of a device take their time on a line at the speed it is set to, so that when a
// byte came says where it came from: not on a pseudo-terminal, nor a tty without a driver (a
// virtual null-modem pair), nor one whose driver serial/driver_facts.h says has none.
bool hasWire(bool pseudoTerminal, std::string_view driver);
