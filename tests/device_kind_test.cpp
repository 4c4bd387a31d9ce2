// What stands behind a device node: pseudo-terminals by their majors, a driver by its sysfs link.
#include "serial/device_kind.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

TEST(DeviceKind, PseudoTerminalsAreKnownByTheirDeviceMajor) {
  for (unsigned major : {2u, 3u, 128u, 135u, 136u, 143u}) {
    EXPECT_TRUE(isPseudoTerminalMajor(major)) << major;
  }
  // 4 ttyS, 5 tty/console, 166 ttyACM, 188 ttyUSB, 204 ttyAMA and other low-density UARTs.
  for (unsigned major : {0u, 1u, 4u, 5u, 127u, 144u, 166u, 188u, 204u}) {
    EXPECT_FALSE(isPseudoTerminalMajor(major)) << major;
  }
}

// A sysfs tree laid out as the kernel lays one out for a USB adapter: the character device's
// link leads to the tty, whose device is the usb-serial port, whose driver link names the driver.
TEST(DriverNameOf, ReadsTheDriversLinkAndTheUsbReleaseOfTheCharacterDevice) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("mbrtu-sysfs-" + std::to_string(::getpid()));
  fs::path port = root / "devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0";
  fs::create_directories(port / "tty/ttyUSB0");
  fs::create_directories(root / "bus/usb-serial/drivers/ch341-uart");
  fs::create_directories(root / "dev/char");
  fs::create_directories(root / "devices/virtual/tty/ptmx");
  fs::create_directory_symlink("../../../../../../bus/usb-serial/drivers/ch341-uart",
                               port / "driver");
  fs::create_directory_symlink("../../../ttyUSB0", port / "tty/ttyUSB0/device");
  fs::create_directory_symlink("../../devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0",
                               root / "dev/char/188:0");
  // A device the kernel made itself (ptmx, 5:2) has no device link, and so no driver.
  fs::create_directory_symlink("../../devices/virtual/tty/ptmx", root / "dev/char/5:2");
  ASSERT_TRUE(fs::is_directory(root / "dev/char/188:0/device/driver"));
  // The USB device two levels above the port says which chip it is.
  std::ofstream(root / "devices/pci0000:00/usb1/1-1/bcdDevice") << "0600\n";

  EXPECT_EQ(driverNameOf(root.string(), 188, 0), "ch341-uart");
  EXPECT_EQ(driverNameOf(root.string(), 188, 1), "") << "no such device";
  EXPECT_EQ(driverNameOf(root.string(), 5, 2), "") << "no driver";
  EXPECT_EQ(driverNameOf((root / "none").string(), 188, 0), "") << "no sysfs";
  EXPECT_EQ(usbReleaseOf(root.string(), 188, 0), 0x0600);
  EXPECT_EQ(usbReleaseOf(root.string(), 5, 2), 0) << "no USB device";
  EXPECT_EQ(usbReleaseOf((root / "none").string(), 188, 0), 0) << "no sysfs";
  fs::remove_all(root);
}

// Only a line's bytes take their time: on a pty, a virtual tty, or a device speaking over USB
// itself an answer may come within microseconds, whatever the speed.
TEST(DeviceKind, OnlyADriversLineTakesItsTime) {
  struct Case {
    bool pseudoTerminal;
    const char* driver;
    bool wire;
  } cases[] = {
      {false, "serial8250", true}, {false, "ch341-uart", true}, {false, "ftdi_sio", true},
      {false, "uart-pl011", true}, {true, "", false},           {false, "", false},
      {false, "cdc_acm", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasWire(c.pseudoTerminal, c.driver), c.wire) << c.pseudoTerminal << c.driver;
  }
}

}  // namespace
