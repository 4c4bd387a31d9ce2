// The terminal settings a device holds, as the kernel keeps them: the flags, the control
// characters and the line speeds in bits per second, a custom speed (BOTHER) included.
//
// Read with TCGETS2 and written with TCSETS2, so a port left at a speed no speed code names
// (250000 bit/s, say) is kept and put back whole. Where the kernel interface has no TCGETS2 (an
// emulator of another architecture may not pass it on), TCGETS and TCSETS stand in: the speeds
// then live only in the speed code of the control flags and `hasBitRates` is false.
//
// This is the only part of the program that sees the kernel's own termios headers, which cannot
// share a file with <termios.h>.
#pragma once

#include <array>
#include <cstdint>

#include "util/error.h"

struct DeviceSettings {
  uint32_t inputFlags = 0;
  uint32_t outputFlags = 0;
  uint32_t controlFlags = 0;  // with the speed code (CBAUD) and the input speed code (CIBAUD)
  uint32_t localFlags = 0;
  uint8_t lineDiscipline = 0;
  std::array<uint8_t, 19> controlCharacters{};
  bool hasBitRates = false;  // inputSpeed and outputSpeed were read from the device
  uint32_t inputSpeed = 0;   // bit/s
  uint32_t outputSpeed = 0;  // bit/s

  bool operator==(const DeviceSettings&) const = default;
};

// What the speed codes in the control flags name. The kernel keeps a code (B115200) whenever the
// rate the driver really runs is within 2 % of the one it names, even where the speed fields hold
// the exact rate (115384 on a USB adapter with a 48 MHz clock): that is how it judges a request
// made by code. A rate no code names stands as BOTHER, in the speed fields alone.
struct SpeedCodes {
  uint32_t outputRate = 0;         // 9600 for B9600; 0 for B0 or BOTHER
  uint32_t inputRate = 0;          // the same for the input's own code
  bool inputFollowsOutput = true;  // the input has no code of its own and runs at the output's
};
SpeedCodes speedCodesOf(const DeviceSettings& settings);

// The device's settings, or the system's text for the failure ("inappropriate ioctl for device"
// for a file that is not a terminal).
Result<DeviceSettings> readDeviceSettings(int fd);

// Applies `settings` at once, no draining or flushing first; the same ioctl family that read them.
// Fails with the system's text.
Error writeDeviceSettings(int fd, const DeviceSettings& settings);
