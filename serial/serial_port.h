// SerialPort: the owner of one open serial device, set raw and non-blocking.
//
// open() checks the settings before touching the device, opens it with O_RDWR | O_NOCTTY |
// O_NONBLOCK | O_CLOEXEC, keeps its current terminal settings and applies the new ones at once.
// close() puts the kept settings back and closes the descriptor, once; the destructor does the
// same for a port that was not closed. A port is never reopened.
//
// Failures are error values whose text begins with "serial: ", or the system's own text for a
// failed open, read or write ("no such file or directory", "input/output error").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "serial/line_settings.h"
#include "util/error.h"

// The error of a read that found no input within its wait; its kind is ErrorKind::kTimeout.
inline constexpr const char* kSerialTimeout = "serial: timeout";

class SerialPort {
 public:
  using Clock = std::chrono::steady_clock;

  SerialPort() = default;
  ~SerialPort();
  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Fails with the settings' own message, the system's text for the open, or
  // "serial: could not set setting: <text>" (the device is closed again then).
  static Result<SerialPort> open(const PortSettings& settings);

  // Set when the device's former settings could not be read ("serial: could not get setting:
  // <text>"): the port works, but close will have nothing to put back. Kept in the returned
  // handle even when the open then failed, since it happened first.
  const Error& savedSettingsError() const { return savedSettingsError_; }

  bool isOpen() const { return fd_ >= 0; }
  const LineFraming& framing() const { return framing_; }
  std::chrono::milliseconds readWait() const { return readWait_; }

  // Waits up to the read wait for input, then takes what the driver holds, at most `size` bytes;
  // it never waits for more. Gives 0 bytes and "serial: timeout" when nothing came, and 0 bytes
  // without an error at the end of input (a hung-up line). Bytes another reader of the device
  // took first leave the wait going.
  Result<size_t> read(uint8_t* buffer, size_t size);
  // The same with the wait ending at `deadline`. Signals neither end nor restart the wait.
  Result<size_t> readUntil(uint8_t* buffer, size_t size, Clock::time_point deadline);

  // Writes every byte, waiting for the driver to take more while it is full, until `deadline`.
  // Fails with the system's text, or "serial: could not write the whole frame in time (N of M
  // bytes written)" when the device stops taking bytes.
  Error writeAll(const uint8_t* data, size_t size, Clock::time_point deadline);

  // Drops input that the driver holds and nobody has read yet.
  Error discardInput();

  // Puts the former settings back and closes. A failed restore gives "serial: could not restore
  // setting: <text>" and the descriptor is closed all the same. Closing a closed port does nothing.
  Error close();

 private:
  int fd_ = -1;
  bool hasSavedSettings_ = false;
  termios savedSettings_{};
  Error savedSettingsError_;
  LineFraming framing_;
  std::chrono::milliseconds readWait_{0};
};
