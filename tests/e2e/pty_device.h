// A pseudo-terminal pair standing in for a serial device: the tool opens the slave path, the test
// plays the device on the master and keeps a slave descriptor of its own to read the terminal
// settings the tool applied.
#pragma once

#include <termios.h>

#include <chrono>
#include <string>
#include <vector>

#include "tool_runner.h"

class PtyDevice {
 public:
  PtyDevice();
  ~PtyDevice();

  const std::string& path() const { return path_; }
  int master() const { return master_; }
  int slave() const { return slave_; }
  termios slaveSettings() const;
  void setSlaveSettings(const termios& settings) const;

  // Writes all of `bytes` into the line towards the tool.
  void send(const std::string& bytes) const;
  // Reads from the line until `count` bytes came or `limit` passed.
  std::string receive(size_t count, std::chrono::milliseconds limit) const;
  // Plays a device behind an adapter that hears its own sending: takes a frame of `frameSize`
  // bytes from the line and sends it back followed by `answer`, as one write, or cut at the byte
  // offsets `cuts` (ascending) into pieces with `gap` between them. Gives the frame it took.
  std::string echoThenAnswer(size_t frameSize, const std::string& answer,
                             const std::vector<size_t>& cuts = {},
                             std::chrono::milliseconds gap = std::chrono::milliseconds(0)) const;
  // Gives the master back: the tool's side sees the device vanish.
  void hangUp();

  // A config.json that points the tool at this device with 9600 8N1.
  std::string config() const;

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// True when two terminal settings agree in every flag, both speeds and every control character.
bool sameSettings(const termios& a, const termios& b);

// Bytes as written in hex text ("0103" -> "\x01\x03").
std::string bytesFromHex(const std::string& hex);
std::string hexFromBytes(const std::string& bytes);
// The bytes of a Modbus RTU frame: `hex` followed by its CRC.
std::string frameOf(const std::string& hex);
