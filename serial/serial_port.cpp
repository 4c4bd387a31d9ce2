#include "serial/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

// Milliseconds left until `deadline` for poll, rounded up so that a wait never ends early.
int millisecondsUntil(SerialPort::Clock::time_point deadline) {
  auto left = deadline - SerialPort::Clock::now();
  if (left <= SerialPort::Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// Waits until `fd` is ready for `events` or `deadline` passes. A signal resumes the wait with the
// time that is left. Gives the returned events (never 0) when ready, 0 on time-out; errors as the
// system's text.
Result<short> waitFor(int fd, short events, SerialPort::Clock::time_point deadline) {
  for (;;) {
    pollfd ready{fd, events, 0};
    int count = ::poll(&ready, 1, millisecondsUntil(deadline));
    if (count > 0) return {ready.revents, Error()};
    if (count == 0) {
      // poll may wake a little early on a coarse clock; only the deadline ends the wait.
      if (SerialPort::Clock::now() >= deadline) return {0, Error()};
      continue;
    }
    if (errno != EINTR) return {0, Error(systemErrorText(errno))};
  }
}

}  // namespace

SerialPort::~SerialPort() { close(); }

SerialPort::SerialPort(SerialPort&& other) noexcept { *this = std::move(other); }

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    hasSavedSettings_ = std::exchange(other.hasSavedSettings_, false);
    savedSettings_ = other.savedSettings_;
    savedSettingsError_ = std::move(other.savedSettingsError_);
    framing_ = other.framing_;
    readWait_ = other.readWait_;
  }
  return *this;
}

Result<SerialPort> SerialPort::open(const PortSettings& settings) {
  Result<SerialPort> result;
  Result<LineFraming> framing = lineFramingFor(settings);
  if (framing.error) {
    result.error = framing.error;
    return result;
  }
  termios wanted = terminalSettingsFor(framing.value);

  // A path holds no NUL byte: the system would stop at the first one and open another device
  // than the one named.
  if (settings.Address.find('\0') != std::string::npos) {
    result.error = Error(systemErrorText(EINVAL));
    return result;
  }
  int fd = ::open(settings.Address.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    result.error = Error(systemErrorText(errno));
    return result;
  }
  SerialPort& port = result.value;
  port.fd_ = fd;
  port.framing_ = framing.value;
  port.readWait_ = settings.readWait;
  if (::tcgetattr(fd, &port.savedSettings_) == 0) {
    port.hasSavedSettings_ = true;
  } else {
    port.savedSettingsError_ = Error("serial: could not get setting: " + systemErrorText(errno));
  }
  // TCSANOW: no draining or flushing first.
  if (::tcsetattr(fd, TCSANOW, &wanted) != 0) {
    result.error = Error("serial: could not set setting: " + systemErrorText(errno));
    // Nothing was changed, so there is nothing to put back.
    port.hasSavedSettings_ = false;
    port.close();
  }
  return result;
}

Result<size_t> SerialPort::read(uint8_t* buffer, size_t size) {
  return readUntil(buffer, size, Clock::now() + readWait_);
}

Result<size_t> SerialPort::readUntil(uint8_t* buffer, size_t size, Clock::time_point deadline) {
  for (;;) {
    Result<short> ready = waitFor(fd_, POLLIN, deadline);
    if (ready.error) return {0, Error("serial: could not select: " + ready.error.message())};
    if (!ready.value) return {0, Error(kSerialTimeout, ErrorKind::kTimeout)};
    ssize_t got;
    do {
      got = ::read(fd_, buffer, size);
    } while (got < 0 && errno == EINTR);
    if (got > 0) return {static_cast<size_t>(got), Error()};
    // Nothing to read is the end of input only on a hung-up line. Otherwise another reader was
    // first (a raw tty with VMIN 0 then reads 0 bytes, not EAGAIN): wait on within the deadline.
    if (got == 0 && (ready.value & (POLLHUP | POLLERR))) return {0, Error()};
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return {0, Error(systemErrorText(errno))};
    }
  }
}

Error SerialPort::writeAll(const uint8_t* data, size_t size, Clock::time_point deadline) {
  size_t written = 0;
  while (written < size) {
    ssize_t count = ::write(fd_, data + written, size - written);
    if (count > 0) {
      written += static_cast<size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error(systemErrorText(errno));
    // The driver's buffer is full: wait until it drains rather than spin or drop the rest.
    Result<short> room = waitFor(fd_, POLLOUT, deadline);
    if (room.error) return room.error;
    if (!room.value) {
      return Error("serial: could not write the whole frame in time (" + std::to_string(written) +
                   " of " + std::to_string(size) + " bytes written)");
    }
  }
  return Error();
}

Error SerialPort::discardInput() {
  if (::tcflush(fd_, TCIFLUSH) != 0) {
    return Error("serial: could not discard input: " + systemErrorText(errno));
  }
  return Error();
}

Error SerialPort::close() {
  if (fd_ < 0) return Error();
  Error error;
  if (hasSavedSettings_ && ::tcsetattr(fd_, TCSANOW, &savedSettings_) != 0) {
    error = Error("serial: could not restore setting: " + systemErrorText(errno));
  }
  // close is never retried: on Linux the descriptor is gone even when close reports EINTR.
  ::close(fd_);
  fd_ = -1;
  hasSavedSettings_ = false;
  return error;
}
