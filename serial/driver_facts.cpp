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

constexpr DriverFacts kDrivers[] = {
    {.name = "ch341-uart", .hiddenBauds = kCh341HiddenBauds},
    // A microcontroller speaking Modbus over USB itself answers within a millisecond, whatever the
    // speed: cdc_acm hands the speed to it as line coding, and no line of that speed may be there.
    {.name = "cdc_acm", .hasWire = false},
    // An FTDI chip holds what it receives until its latency timer runs out, 16 ms unless asked
    // otherwise; ftdi_sio sets the timer to 1 ms for ASYNC_LOW_LATENCY.
    {.name = "ftdi_sio", .lowLatencyShortensDelivery = true},
};

constexpr DriverFacts kAnyOther{};

}  // namespace

const DriverFacts& factsOf(std::string_view driver) {
  for (const DriverFacts& known : kDrivers) {
    if (known.name == driver) return known;
  }
  return kAnyOther;
}

std::span<const DriverFacts> knownDrivers() { return kDrivers; }
