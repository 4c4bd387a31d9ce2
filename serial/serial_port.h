// SerialPort: the owner of one open serial device, set raw and non-blocking.
//
// Opening and configuring are two steps. open() opens the device with O_RDWR | O_NOCTTY |
// O_NONBLOCK | O_CLOEXEC, takes its advisory lock (flock) and its UUCP lock file where it can
// (serial/uucp_lock.h), both held until close, and keeps its current terminal settings whole (a
// custom speed included).
// apply() sets the line's framing, raw, and reads the settings back: a driver keeps its old speed
// for one it cannot run and still reports success, so only a device that runs what was asked
// passes; a driver known to give its chip another speed than the kernel keeps is refused that
// speed too (checkDriverRuns). The port keeps the framing it applied and answers for the time its
// characters take. Keeping, applying, reading back and putting back all use the same pair of calls
// (see serial/terminal_settings.h). close() waits, within a bound, for the bytes written to leave
// the driver, puts the kept settings back (and a low latency it asked for) and closes the
// descriptor, once; the destructor does the same for a port that was not closed. A port is never
// reopened. Reads and writes end at a deadline their caller gives; the wait at close is the port's
// own, bounded by what it wrote.
//
// Failures are error values: the port's own texts begin with "serial: "; a failed open, read or
// write gives the system's text; a wait that a stop signal ends gives kind kStopped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <string>

#include "serial/driver_facts.h"
#include "serial/line_framing.h"
#include "serial/terminal_settings.h"
#include "serial/uucp_lock.h"
#include "util/error.h"
#include "util/fd_io.h"

// The error of a read that found no input within its wait; its kind is ErrorKind::kTimeout.
inline constexpr const char* kSerialTimeout = "serial: timeout";

class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort();
  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens the device at `path`. Fails with the system's text (EINVAL's for a path holding a NUL
  // byte, which the system would cut short and so open another device), or, with kind kBusy and
  // the path in the message, when another program holds the device's advisory lock or a live
  // UUCP lock file for it (the message then naming the file and its process); nothing is read or
  // written then.
  static Result<SerialPort> open(const std::string& path);

  // Set when the device's former settings could not be read: the port may still work, but close
  // will have nothing to put back.
  const Error& savedSettingsError() const { return savedSettingsError_; }

  // Sets the framing, raw, at once (no draining or flushing first). Fails with the system's text,
  // or with what the device runs instead of what was asked; the device may then hold settings of
  // neither kind, so the caller closes the port, which puts the former ones back.
  Error apply(const LineFraming& framing);

  bool isOpen() const { return fd_ >= 0; }

  // The framing the last apply set, and how long one of its characters takes on the line; 0 before
  // any apply.
  const LineFraming& framing() const { return framing_; }
  std::chrono::microseconds characterTime() const;

  // Whether the device's bytes take their time on a line (serial/device_kind.h), as found by the
  // last apply: only then does the time a byte came say where it came from.
  bool hasWire() const { return hasWire_; }

  // Asks the driver to hand received bytes over as soon as it can, where the driver's facts
  // (serial/driver_facts.h) say the serial flag ASYNC_LOW_LATENCY does so: an FTDI adapter's
  // latency timer goes from 16 ms to 1. close puts the former flag back. Elsewhere nothing is
  // asked, and a driver that refuses is left as it is: its bytes come all the same, only later.
  void askLowLatency();

  // Waits until input comes or `deadline` passes, then takes what the driver holds, at most `size`
  // bytes; it never waits for more. Gives 0 bytes and kSerialTimeout (kind kTimeout) when nothing
  // came, and 0 bytes without an error at the end of input (a hung-up line). A device that is gone
  // (EIO, ENODEV, ENXIO) fails with kind kGone, a stop signal with kind kStopped. Bytes another
  // reader of the device took first leave the wait going. Other signals neither end nor restart
  // the wait.
  Result<size_t> readUntil(uint8_t* buffer, size_t size, Deadline deadline);

  // Writes every byte, waiting for the driver to take more while it is full, and gives up at
  // `deadline` whatever the driver answers. Fails with the system's text, or, when not every byte
  // was taken by then, with how many were.
  Error writeAll(const uint8_t* data, size_t size, Deadline deadline);

  // Drops input that the driver holds and nobody has read yet.
  Error discardInput();

  // Waits for the bytes written to leave the driver, so that none goes out at the former speed, but
  // no longer than the bytes this port wrote need at the line's speed plus a margin (drainTimeFor),
  // whatever the driver counts, not at all when the driver cannot say (a device that is gone), and
  // no longer once a stop signal comes during it; then puts the former settings back and closes. A
  // failed restore is an error, and the descriptor is closed all the same. Closing a closed port
  // does nothing.
  Error close();

 private:
  void waitUntilSent();

  int fd_ = -1;
  bool hasSavedSettings_ = false;
  TerminalSettings savedSettings_;
  Error savedSettingsError_;
  LineFraming framing_;  // baud 0 until apply succeeds
  size_t written_ = 0;   // bytes this port wrote, for the wait at close
  bool hasWire_ = false;
  const DriverFacts* driverFacts_ = nullptr;  // of the driver found by the last apply
  bool askedLowLatency_ = false;              // the flag was clear, and this port set it
  UucpLock uucpLock_;                         // released at close
};
