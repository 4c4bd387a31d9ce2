// A pseudo-terminal pair standing in for a serial device, and the fixture of the tests that play
// the device: the tool opens the slave path, the test plays the device on the master and keeps a
// slave descriptor of its own to read the terminal settings the tool applied. A pty keeps no
// parity or character-size bits and takes any speed.
#pragma once

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"
#include "tool_runner.h"

// One end of a line held by the test, non-blocking: bytes sent into it come out at the other end,
// bytes from the other end are received here. Failures are failures of the calling test.
class LineEnd {
 public:
  LineEnd() = default;
  explicit LineEnd(int fd);  // takes the descriptor over
  // The terminal at `path` opened raw, as the tool opens a port.
  static LineEnd openRaw(const std::string& path);
  ~LineEnd() { close(); }
  LineEnd(LineEnd&& other) noexcept;
  LineEnd& operator=(LineEnd&& other) noexcept;

  int fd() const { return fd_; }
  // Writes all of `bytes`, waiting for room as long as the other end takes them.
  void send(const std::string& bytes) const;
  // Writes `bytes` cut at the offsets `cuts` (ascending), with `gap` after each piece but the last.
  void sendInPieces(const std::string& bytes, const std::vector<size_t>& cuts,
                    std::chrono::milliseconds gap) const;
  // Writes `bytes` a byte at a time, each `perCharacter` after the one before, as a UART puts them
  // on a line of that speed: a pty has no wire, so a device that should take its time paces itself.
  void sendPaced(const std::string& bytes, std::chrono::microseconds perCharacter) const;
  // Reads until `count` bytes came or `limit` passed.
  std::string receive(size_t count, std::chrono::milliseconds limit) const;
  void close();

 private:
  int fd_ = -1;
};

class PtyDevice {
 public:
  PtyDevice();  // raw from the start: a new pty would echo and edit lines
  ~PtyDevice();
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  const std::string& path() const { return path_; }
  // The device's end, the master.
  const LineEnd& line() const { return master_; }
  int slave() const { return slave_; }
  termios slaveSettings() const;
  void setSlaveSettings(const termios& settings) const;

  void send(const std::string& bytes) const { master_.send(bytes); }
  std::string receive(size_t count, std::chrono::milliseconds limit) const {
    return master_.receive(count, limit);
  }
  // Closes the master: the tool's side sees the device vanish.
  void hangUp() { master_.close(); }

  // A config.json that points the tool at this device with 9600 8N1, and the line the tool
  // prints for it.
  std::string config() const;
  std::string settingsLine() const;
  // Waits until the tool has set up its port, seen as the line turning to the 9600 bit/s of
  // config() from another speed (a new pty's 38400); false when `limit` passed first.
  bool waitForPortSetUp(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  LineEnd master_;
  int slave_ = -1;
  std::string path_;
};

// True when two terminal settings agree in every flag, both speeds and every control character.
bool sameSettings(const termios& a, const termios& b);

// A test that plays the device on a pty, with the scratch directory's config.json pointing the
// tool at it.
class PtyTest : public ::testing::Test {
 protected:
  PtyTest() { dir.write("config.json", device.config()); }

  ChildProcess startTool(const std::vector<std::string>& args, Stream out = {}, Stream err = {},
                         const Launch& launch = {}) const {
    return ::startTool(dir.path(), args, out, err, launch);
  }
  ChildResult runTool(const std::vector<std::string>& args,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return ::runTool(dir.path(), args, limit);
  }

  PtyDevice device;
  ScratchDir dir;
};
