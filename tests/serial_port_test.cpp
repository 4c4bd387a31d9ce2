// The port on a real pty, in process: what apply leaves on the device and what close puts back.
#include "serial/serial_port.h"

#include "serial/device_kind.h"
#include "serial/port_settings.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kOther = 0010000;      // BOTHER
constexpr uint32_t kSpeedCode = 0010017;  // CBAUD

// A pty whose slave another program left canonical, echoing, at 250000 bit/s: a speed no code
// names, which only termios2 can keep.
class CustomSpeedPty : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[128];
    ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    path_ = name;
    Result<TerminalSettings> settings = readTerminalSettings(slave_);
    ASSERT_FALSE(settings.error) << settings.error.message();
    settings.value.controlFlags = (settings.value.controlFlags & ~kSpeedCode) | kOther;
    settings.value.inputBaud = settings.value.outputBaud = 250000;
    ASSERT_FALSE(writeTerminalSettings(slave_, settings.value));
    former_ = readTerminalSettings(slave_).value;
    ASSERT_EQ(former_.outputBaud, 250000u);
  }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }

  LineFraming framing(int32_t baud) {
    return framingFor({.Address = "", .BaudRate = baud, .Parity = "N"}).value;
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  TerminalSettings former_;
};

TEST_F(CustomSpeedPty, ApplyRunsTheFramingAndCloseGivesTheCustomSpeedBack) {
  Result<SerialPort> port = SerialPort::open(path_);
  ASSERT_FALSE(port.error) << port.error.message();
  EXPECT_FALSE(port.value.savedSettingsError());
  ASSERT_FALSE(port.value.apply(framing(19200)));
  TerminalSettings running = readTerminalSettings(slave_).value;
  EXPECT_EQ(running.outputBaud, 19200u);
  EXPECT_EQ(running.localFlags, 0u) << "raw";
  EXPECT_FALSE(port.value.close());
  EXPECT_TRUE(readTerminalSettings(slave_).value == former_) << "the former settings, whole";
}

// A driver that keeps another speed than the one asked cannot be had on a pty, which runs any;
// a framing made by hand at a rate no code names (framingFor refuses one) gets the speed code
// B0, and the kernel reads that back as 0 bit/s: a device that does not run the rate asked.
TEST_F(CustomSpeedPty, ARefusedFramingIsAnErrorAndCloseGivesTheFormerSettingsBack) {
  Result<SerialPort> port = SerialPort::open(path_);
  ASSERT_FALSE(port.error) << port.error.message();
  LineFraming unnamed = framing(19200);
  unnamed.baud = 19201;
  EXPECT_EQ(port.value.apply(unnamed).message(),
            "serial: could not set setting: the device runs at 0 bit/s, not 19201");
  EXPECT_FALSE(port.value.close());
  EXPECT_TRUE(readTerminalSettings(slave_).value == former_) << "the former settings, whole";
}

// The kernel's own table is the oracle: given a speed code alone, it fills in the rate it names.
TEST_F(CustomSpeedPty, EverySupportedRatesCodeIsTheKernelsCodeForIt) {
  int supported = 0;
  for (int32_t rate = 50; rate <= 4000000; ++rate) {
    Result<LineFraming> framing = framingFor({.Address = "", .BaudRate = rate, .Parity = "N"});
    if (framing.error) continue;
    ++supported;
    TerminalSettings codeOnly = terminalSettingsFor(framing.value);
    codeOnly.inputBaud = codeOnly.outputBaud = 0;
    ASSERT_FALSE(writeTerminalSettings(slave_, codeOnly)) << rate;
    Result<TerminalSettings> kept = readTerminalSettings(slave_);
    ASSERT_FALSE(kept.error) << rate;
    EXPECT_EQ(kept.value.outputBaud, static_cast<uint32_t>(rate));
    EXPECT_EQ(kept.value.inputBaud, static_cast<uint32_t>(rate));
  }
  EXPECT_EQ(supported, 30);
}

// The speeds the ch341 driver is known to run otherwise are refused on that driver alone: a pty
// has no driver link in sysfs, so there they run as asked, judged by the read-back as ever.
TEST_F(CustomSpeedPty, HasNoDriverSoTheSpeedsRefusedOnCh341RunAsAsked) {
  struct stat device {};
  ASSERT_EQ(::fstat(slave_, &device), 0);
  EXPECT_EQ(driverNameOf("/sys", major(device.st_rdev), minor(device.st_rdev)), "");
  for (int32_t rate : {1152000, 2500000, 3500000, 4000000}) {
    Result<SerialPort> port = SerialPort::open(path_);
    ASSERT_FALSE(port.error) << port.error.message();
    EXPECT_FALSE(port.value.apply(framing(rate))) << rate;
    EXPECT_EQ(readTerminalSettings(slave_).value.outputBaud, static_cast<uint32_t>(rate));
    EXPECT_FALSE(port.value.close());
  }
}

TEST(SerialPortOpen, APathWithANulByteOpensNothing) {
  Result<SerialPort> port = SerialPort::open(std::string("/dev/null\0x", 11));
  EXPECT_EQ(port.error.message(), "invalid argument");
  EXPECT_FALSE(port.value.isOpen());
}

}  // namespace
