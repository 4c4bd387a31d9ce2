#include "serial/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "serial/device_kind.h"
#include "util/fd_io.h"

namespace {

constexpr std::chrono::milliseconds kDrainPoll{1};
constexpr const char* kSysfsRoot = "/sys";

}  // namespace

SerialPort::~SerialPort() { close(); }

SerialPort::SerialPort(SerialPort&& other) noexcept { *this = std::move(other); }

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    hasSavedSettings_ = std::exchange(other.hasSavedSettings_, false);
    hasWire_ = other.hasWire_;
    savedSettings_ = other.savedSettings_;
    savedSettingsError_ = std::move(other.savedSettingsError_);
    framing_ = other.framing_;
    driverFacts_ = other.driverFacts_;
    askedLowLatency_ = std::exchange(other.askedLowLatency_, false);
    uucpLock_ = std::move(other.uucpLock_);
    written_ = std::exchange(other.written_, 0);
  }
  return *this;
}

Result<SerialPort> SerialPort::open(const std::string& path) {
  Result<SerialPort> result;
  if (path.find('\0') != std::string::npos) {
    result.error = Error(systemErrorText(EINVAL));
    return result;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    result.error = Error(systemErrorText(errno));
    return result;
  }
  // One user per port: two readers of one line steal each other's bytes. Some serial programs
  // take this advisory lock, others a UUCP lock file, so the tool honours and takes both; where
  // the file system has no locks, the port is used unlocked.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    result.error = Error("serial: " + path + " is in use by another program, which holds its lock",
                         ErrorKind::kBusy);
    return result;
  }
  Result<UucpLock> uucpLock = UucpLock::take(path);
  if (uucpLock.error) {
    ::close(fd);
    result.error = uucpLock.error;
    return result;
  }
  SerialPort& port = result.value;
  port.fd_ = fd;
  port.uucpLock_ = std::move(uucpLock.value);
  Result<TerminalSettings> former = readTerminalSettings(fd);
  if (former.error) {
    port.savedSettingsError_ = Error("serial: could not get setting: " + former.error.message());
  } else {
    port.savedSettings_ = former.value;
    port.hasSavedSettings_ = true;
  }
  return result;
}

Error SerialPort::apply(const LineFraming& framing) {
  const std::string failed = "serial: could not set setting: ";
  TerminalSettings wanted = terminalSettingsFor(framing);
  // With the calls that read the former settings: TCSETS where the system has no TCSETS2.
  if (hasSavedSettings_) wanted.hasBauds = savedSettings_.hasBauds;
  if (Error set = writeTerminalSettings(fd_, wanted)) return Error(failed + set.message());

  Result<TerminalSettings> running = readTerminalSettings(fd_);
  if (running.error) return Error(failed + running.error.message());
  struct stat device {};
  if (::fstat(fd_, &device) != 0) return Error(failed + systemErrorText(errno));
  bool pseudoTerminal = S_ISCHR(device.st_mode) && isPseudoTerminalMajor(major(device.st_rdev));
  if (Error mismatch = checkDeviceRuns(framing, running.value, pseudoTerminal)) {
    return Error(failed + mismatch.message());
  }
  // Some drivers give the chip another speed than the one the kernel keeps: only the driver's
  // name, and where kinds of chip differ the chip's release, give that away.
  std::string driver = driverNameOf(kSysfsRoot, major(device.st_rdev), minor(device.st_rdev));
  uint16_t release = usbReleaseOf(kSysfsRoot, major(device.st_rdev), minor(device.st_rdev));
  if (Error hidden = checkDriverRuns(driver, release, framing)) {
    return Error(failed + hidden.message());
  }
  framing_ = framing;
  hasWire_ = ::hasWire(pseudoTerminal, driver);
  driverFacts_ = &factsOf(driver);
  return Error();
}

void SerialPort::askLowLatency() {
  if (driverFacts_ == nullptr || !driverFacts_->lowLatencyShortensDelivery) return;
  Result<bool> former = readLowLatency(fd_);
  if (former.error || former.value) return;
  askedLowLatency_ = !writeLowLatency(fd_, true);
}

std::chrono::microseconds SerialPort::characterTime() const {
  if (framing_.baud == 0) return std::chrono::microseconds(0);
  return ::characterTime(framing_);
}

Result<size_t> SerialPort::readUntil(uint8_t* buffer, size_t size, Deadline deadline) {
  for (;;) {
    Result<short> ready = waitFor(fd_, POLLIN, deadline);
    if (ready.error.kind() == ErrorKind::kStopped) return {0, ready.error};
    if (ready.error) return {0, Error("serial: could not select: " + ready.error.message())};
    if (!ready.value) return {0, Error(kSerialTimeout, ErrorKind::kTimeout)};
    Result<size_t> got = readOnce(fd_, buffer, size);
    if (got.error || got.value > 0) return got;
    // Nothing to read is the end of input only on a hung-up line. Otherwise another reader was
    // first (a raw tty with VMIN 0 then reads 0 bytes, not EAGAIN): wait on within the deadline.
    if (ready.value & (POLLHUP | POLLERR)) return {0, Error()};
  }
}

Error SerialPort::writeAll(const uint8_t* data, size_t size, Deadline deadline) {
  Result<size_t> written = ::writeAll(fd_, data, size, deadline);
  written_ += written.value;
  if (written.error) return written.error;
  if (written.value < size) {
    return Error("serial: could not write the whole frame in time (" +
                 std::to_string(written.value) + " of " + std::to_string(size) + " bytes written)");
  }
  return Error();
}

Error SerialPort::discardInput() {
  if (::tcflush(fd_, TCIFLUSH) != 0) {
    return Error("serial: could not discard input: " + systemErrorText(errno));
  }
  return Error();
}

void SerialPort::waitUntilSent() {
  Result<size_t> unsent = unsentByteCount(fd_);
  if (unsent.error) return;
  // Only what this port wrote can hold the settings back: a driver that counts more (one answered
  // 0x7fffffff) would otherwise keep the device for weeks.
  std::chrono::microseconds perCharacter = characterTime();
  Deadline bound = Clock::now() + drainTimeFor(std::min(unsent.value, written_), perCharacter);
  while (unsent.value > 0) {
    Instant now = Clock::now();
    if (now >= bound) return;
    // Look again once the bytes could have left, but not more often than every millisecond.
    auto leaving = std::max<Clock::duration>(unsent.value * perCharacter, kDrainPoll);
    // A second stop signal cuts the wait short.
    if (sleepUntil(std::min(now + leaving, bound))) return;
    unsent = unsentByteCount(fd_);
    if (unsent.error) return;
  }
}

Error SerialPort::close() {
  if (fd_ < 0) return Error();
  // Nothing goes back before the bytes written have left: none may go out at the former speed.
  if ((hasSavedSettings_ || askedLowLatency_) && framing_.baud != 0) waitUntilSent();
  // A flag that cannot go back leaves the adapter handing bytes over sooner: no harm to anyone.
  if (askedLowLatency_) writeLowLatency(fd_, false);
  Error error;
  if (hasSavedSettings_) {
    if (Error restored = writeTerminalSettings(fd_, savedSettings_)) {
      error = Error("serial: could not restore setting: " + restored.message());
    }
  }
  // close is never retried: on Linux the descriptor is gone even when close reports EINTR.
  ::close(fd_);
  fd_ = -1;
  uucpLock_.release();
  hasSavedSettings_ = false;
  askedLowLatency_ = false;
  return error;
}
