// What the tool knows of the drivers of serial devices, one row each, by the name the kernel gives
// a tty's driver (serial/device_kind.h): whether a line of the speed set carries its bytes, whether
// it hands received bytes over sooner when asked for low latency, and the bauds it gives its chip
// otherwise than the kernel keeps, by the kind of chip where they differ. A driver without a row
// needs nothing apart. The checks of the
// pages and of the kernel stage read these rows from the built table (tests/driver_facts_print).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// A baud a driver gives its chip in place of the one asked, while the kernel keeps the one asked:
// on every chip it drives, or only on the chips of the releases named (a USB device's bcdDevice,
// which tells the kinds of one maker's chips apart).
struct HiddenBaud {
  uint32_t asked;
  uint32_t runs;
  std::span<const uint16_t> releases{};  // empty: every chip
};

// Whether `hidden` holds for a chip of `release` (0 where the device has none: not on USB).
bool holdsFor(const HiddenBaud& hidden, uint16_t release);

struct DriverFacts {
  std::string_view name;
  // Its bytes cross a line at the speed set, so that when a byte came says where it came from.
  bool hasWire = true;
  // The serial flag ASYNC_LOW_LATENCY (TIOCSSERIAL, which any user of the device may change) makes
  // it hand received bytes over sooner than it otherwise does.
  bool lowLatencyShortensDelivery = false;
  // The bauds more than 2 % off that it gives its chip, which no read-back shows.
  std::span<const HiddenBaud> hiddenBauds{};
};

// The row of `driver`, or the facts of a driver that needs nothing apart (a wire, no knob, no
// hidden baud) for one the table does not name.
const DriverFacts& factsOf(std::string_view driver);

// Every row of the table.
std::span<const DriverFacts> knownDrivers();
