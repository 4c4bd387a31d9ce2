// The terminal settings of a device in the kernel's own terms (its termios2), the one table of
// speed codes, the calls that apply and read them, and the check of a driver's hidden bauds.
//
// The port builds the settings it wants with terminalSettingsFor, applies them, reads them back and
// finally puts the former ones back, all with TCSETS2 and TCGETS2, so a port left at a baud no
// code names (250000, say) is kept and put back whole. Where the kernel interface has no TCGETS2
// (qemu's user emulation answers ENOSYS), TCGETS and TCSETS stand in for all of these: the baud
// then lives only in the speed code of the control flags and `hasBauds` is false.
//
// This is the only part of the program that sees the kernel's termios and serial headers, which
// cannot share a file with <termios.h>; everything else speaks in bauds and framings. A baud is a
// rate in bits per second; a speed code is the kernel's name for one (B9600).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "serial/line_framing.h"
#include "util/error.h"

// How many control characters the kernel's termios holds (its NCCS): MIPS kernels keep 23 where
// the others keep 19. terminal_settings.cpp holds this to the kernel's header.
#if defined(__mips__)
inline constexpr size_t kControlCharacterCount = 23;
#else
inline constexpr size_t kControlCharacterCount = 19;
#endif

struct TerminalSettings {
  uint32_t inputFlags = 0;
  uint32_t outputFlags = 0;
  uint32_t controlFlags = 0;  // with the speed code (CBAUD) and the input speed code (CIBAUD)
  uint32_t localFlags = 0;
  uint8_t lineDiscipline = 0;
  std::array<uint8_t, kControlCharacterCount> controlCharacters{};
  bool hasBauds = true;     // read and written with TCGETS2/TCSETS2, the bauds included
  uint32_t inputBaud = 0;   // bit/s
  uint32_t outputBaud = 0;  // bit/s

  bool operator==(const TerminalSettings&) const = default;
};

// The kernel's speed code for a baud (B9600 for 9600), or 0 (B0) when no code names that baud.
uint32_t speedCodeFor(int64_t baud);
// Whether the kernel has a speed code for the baud.
bool kernelNamesBaud(int64_t baud);
// The baud a speed code names (9600 for B9600); 0 for B0, for BOTHER and for no code at all.
uint32_t baudNamedBy(uint32_t speedCode);

// Raw mode with the framing: the speed code and both bauds; CSx, CSTOPB, PARENB/PARODD, CREAD and
// CLOCAL in the control flags; INPCK when there is parity; no other flag; every control character
// 0, so a read returns at once with whatever the driver holds. The input follows the output baud.
TerminalSettings terminalSettingsFor(const LineFraming& framing);

// Whether the device runs the framing asked, as far as it can show it. A driver keeps its old
// baud for one it cannot run and still reports success, so the settings must be read back. A
// baud runs as asked when the kernel kept the code asked, which it does when the baud the driver
// really runs is within 2 % of it (115384 for 115200 on a 48 MHz USB adapter), or, for a baud the
// kernel keeps as a number (BOTHER), when that number is within 2 % of the one asked (an i.MX UART
// asked for 50 runs 49.9998 and stores 49). A pseudo-terminal has no line and keeps neither parity
// nor character size: only its bauds are compared. Fails with what the device runs instead (its
// output baud, its input baud, data bits, parity or stop bits, the first that differs), naming
// both what it runs and what was asked.
Error checkDeviceRuns(const LineFraming& asked, const TerminalSettings& running,
                      bool pseudoTerminal);

// Whether the chip runs the baud asked where its driver is known to give it another one while
// the kernel keeps the baud asked, which reading the settings back cannot show: the hidden bauds
// of the driver's facts (serial/driver_facts.h), by the name the kernel gives the driver, for a
// chip of `release` (its USB device's bcdDevice, 0 for none); a driver without any, or none (""),
// passes. Fails as checkDeviceRuns does, naming the baud the chip runs and the one asked.
Error checkDriverRuns(std::string_view driver, uint16_t release, const LineFraming& asked);

// The device's settings, or the system's text for the failure (a file that is not a terminal
// gives ENOTTY's). TCGETS stands in where TCGETS2 answers ENOSYS, ENOTTY or EINVAL; `hasBauds`
// says which of the two answered.
Result<TerminalSettings> readTerminalSettings(int fd);

// Applies `settings` at once, no draining or flushing first: with TCSETS2, or with TCSETS when
// `hasBauds` is false or TCSETS2 answers as for TCGETS2 above. Fails with the system's text.
Error writeTerminalSettings(int fd, const TerminalSettings& settings);

// Whether the device's serial flags ask its driver for low latency (ASYNC_LOW_LATENCY of
// TIOCGSERIAL), or the system's text (a device that has no serial flags gives ENOTTY's).
Result<bool> readLowLatency(int fd);

// Sets or clears that flag, the device's other serial settings as they are (TIOCGSERIAL, then
// TIOCSSERIAL). Fails with the system's text.
Error writeLowLatency(int fd, bool lowLatency);

// How many bytes written to the device the driver still holds, not yet sent (TIOCOUTQ), or 1 when
// that queue is empty but a UART says its transmitter is still sending (its FIFO). Fails with the
// system's text (a device that is gone).
Result<size_t> unsentByteCount(int fd);
