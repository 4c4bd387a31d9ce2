#include "serial/driver_facts.h"

namespace {

// The ch341 driver (CH340 and CH341 USB adapters; "ch341-uart" is its usb-serial driver, which
// the tty's device is bound to) programs the chip's divisor from a 48 MHz clock, rounded to the
// nearest its prescalers allow and clamped to 3000000 bit/s, and does not tell the kernel the
// baud that gives (ch341_get_divisor in Linux 6.1). Worked through that rule, with or without its
// limited-prescaler quirk, every other named baud is within 0.8 % of the one asked; these are not.
constexpr HiddenBaud kCh341HiddenBauds[] = {
    {1152000, 1200000},
    {2500000, 2000000},
    {3500000, 3000000},
    {4000000, 3000000},
};

// ftdi_sio (FTDI USB adapters, Linux 6.1) gives the chip a divisor of its 3 MHz clock in eighths,
// 14 bits whole, and does not clamp it: below 183 bit/s the whole part outgrows its bits and
// spills into the fraction's, and the chip runs another rate altogether. Every FTDI chip since the
// FT232B takes that divisor below 1200 bit/s. For 2500000 it gives 1.25 (2400000), which the
// chips of a 3 MHz clock run: FT232B (bcdDevice 4.00), FT2232C (5.00), FT232R (6.00) and FT-X
// (10.00); the high-speed ones (FT2232H, FT232H, ...) take another divisor and run 2500000.
constexpr uint16_t kFtdiThreeMegahertzChips[] = {0x0400, 0x0500, 0x0600, 0x1000};
constexpr HiddenBaud kFtdiHiddenBauds[] = {
    {50, 277},  {75, 415},  {110, 276},
    {134, 500}, {150, 830}, {2500000, 2400000, kFtdiThreeMegahertzChips},
};

constexpr DriverFacts kDrivers[] = {
    {.name = "ch341-uart", .hiddenBauds = kCh341HiddenBauds},
    // A microcontroller speaking Modbus over USB itself answers within a millisecond, whatever the
    // speed: cdc_acm hands the speed to it as line coding, and no line of that speed may be there.
    {.name = "cdc_acm", .hasWire = false},
    // An FTDI chip holds what it receives until its latency timer runs out, 16 ms unless asked
    // otherwise; ftdi_sio sets the timer to 1 ms for ASYNC_LOW_LATENCY.
    {.name = "ftdi_sio", .lowLatencyShortensDelivery = true, .hiddenBauds = kFtdiHiddenBauds},
};

constexpr DriverFacts kAnyOther{};

}  // namespace

bool holdsFor(const HiddenBaud& hidden, uint16_t release) {
  if (hidden.releases.empty()) return true;
  for (uint16_t named : hidden.releases) {
    if (named == release) return true;
  }
  return false;
}

const DriverFacts& factsOf(std::string_view driver) {
  for (const DriverFacts& known : kDrivers) {
    if (known.name == driver) return known;
  }
  return kAnyOther;
}

std::span<const DriverFacts> knownDrivers() { return kDrivers; }
