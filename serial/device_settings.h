// The terminal settings of a device in the kernel's own terms (its termios2), the one table of
// speed codes, the calls that apply and read them, and the speeds that known drivers give their
// chips otherwise than the kernel keeps.
//
// The port builds the settings it wants with deviceSettingsFor, applies them, reads them back and
// finally puts the former ones back, all with TCSETS2 and TCGETS2, so a port left at a speed no
// code names (250000 bit/s, say) is kept and put back whole. Where the kernel interface has no
// TCGETS2 (qemu's user emulation answers ENOSYS), TCGETS and TCSETS stand in for all of these: the
// speeds then live only in the speed code of the control flags and `hasBitRates` is false.
//
// This is the only part of the program that sees the kernel's termios headers, which cannot share
// a file with <termios.h>; everything else speaks in rates and framings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

// Declared in serial/line_settings.h and not included from there: that pure part includes this
// header to ask kernelNamesRate, so this one does not include it back.
struct LineFraming;

struct DeviceSettings {
  uint32_t inputFlags = 0;
  uint32_t outputFlags = 0;
  uint32_t controlFlags = 0;  // with the speed code (CBAUD) and the input speed code (CIBAUD)
  uint32_t localFlags = 0;
  uint8_t lineDiscipline = 0;
  std::array<uint8_t, 19> controlCharacters{};
  bool hasBitRates = true;   // read and written with TCGETS2/TCSETS2, speeds included
  uint32_t inputSpeed = 0;   // bit/s
  uint32_t outputSpeed = 0;  // bit/s

  bool operator==(const DeviceSettings&) const = default;
};

// The kernel's speed code for a rate (B9600 for 9600), or 0 (B0) when no code names that rate.
uint32_t speedCodeFor(int64_t bitsPerSecond);
// Whether the kernel has a speed code for the rate.
bool kernelNamesRate(int64_t bitsPerSecond);
// The rate a speed code names (9600 for B9600); 0 for B0, for BOTHER and for no code at all.
uint32_t rateNamedBy(uint32_t speedCode);

// Raw mode with the framing: the speed code and both speeds; CSx, CSTOPB, PARENB/PARODD, CREAD and
// CLOCAL in the control flags; INPCK when there is parity; no other flag; every control character
// 0, so a read returns at once with whatever the driver holds. The input follows the output speed.
DeviceSettings deviceSettingsFor(const LineFraming& framing);

// Whether the device runs the framing asked, as far as it can show it. A driver keeps its old
// speed for one it cannot run and still reports success, so the settings must be read back. A
// speed runs as asked when the kernel kept the code asked, which it does when the rate the driver
// really runs is within 2 % of it (115384 for 115200 on a 48 MHz USB adapter), or, for a rate the
// kernel keeps as a number (BOTHER), when that rate is within 2 % of the one asked (an i.MX UART
// asked for 50 runs 49.9998 and stores 49). A pseudo-terminal has no line and keeps neither parity
// nor character size: only its speeds are compared. Gives what the device runs instead, naming
// both ("the device runs at 9600 bit/s, not 921600", "the device receives at 9600 bit/s, not
// 19200", "the device runs 7 data bits, not 8", "the device runs parity N, not E", "the device
// runs 1 stop bit, not 2"), or no error.
Error checkDeviceRuns(const LineFraming& asked, const DeviceSettings& running, bool pseudoTerminal);

// Whether the chip runs the speed asked where its driver is known to give it another one while
// the kernel keeps the speed asked, which reading the settings back cannot show. One table, keyed
// by the name the kernel gives the driver (driverNameOf), holds the speeds more than 2 % off; a
// driver not in it, or none (""), passes. Gives "the device runs at 1200000 bit/s, not 1152000"
// (the ch341 driver of the CH340 and CH341 USB adapters), or no error.
Error checkDriverRuns(std::string_view driver, const LineFraming& asked);

// The name of the driver of the character device MAJOR:MINOR, as the kernel gives it under the
// sysfs tree at `sysfsRoot` ("/sys"): the last part of the link
// dev/char/MAJOR:MINOR/device/driver ("ch341-uart", "ftdi_sio"). Empty where there is no such link
// (a pseudo-terminal, a device without a driver, no sysfs).
std::string driverNameOf(const std::string& sysfsRoot, unsigned major, unsigned minor);

// The device's settings, or the system's text for the failure ("inappropriate ioctl for device"
// for a file that is not a terminal). TCGETS stands in where TCGETS2 answers ENOSYS, ENOTTY or
// EINVAL; `hasBitRates` says which of the two answered.
Result<DeviceSettings> readDeviceSettings(int fd);

// Applies `settings` at once, no draining or flushing first: with TCSETS2, or with TCSETS when
// `hasBitRates` is false or TCSETS2 answers as for TCGETS2 above. Fails with the system's text.
Error writeDeviceSettings(int fd, const DeviceSettings& settings);

// How many bytes written to the device the driver still holds, not yet sent (TIOCOUTQ), or 1 when
// that queue is empty but a UART says its transmitter is still sending (its FIFO). Fails with the
// system's text (a device that is gone).
Result<size_t> unsentByteCount(int fd);
