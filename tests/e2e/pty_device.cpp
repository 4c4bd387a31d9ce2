#include "pty_device.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "app/crc_modbus.h"

PtyDevice::PtyDevice() {
  char name[256];
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  path_ = name;
  // The tool must not inherit the device's side, or closing it here would not hang up the line.
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // Until the tool sets it raw, a new pty echoes and edits lines; no test wants that.
  termios raw = slaveSettings();
  ::cfmakeraw(&raw);
  setSlaveSettings(raw);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyDevice::~PtyDevice() {
  if (master_ >= 0) ::close(master_);
  ::close(slave_);
}

termios PtyDevice::slaveSettings() const {
  termios settings{};
  ::tcgetattr(slave_, &settings);
  return settings;
}

void PtyDevice::setSlaveSettings(const termios& settings) const {
  ::tcsetattr(slave_, TCSANOW, &settings);
}

void PtyDevice::send(const std::string& bytes) const {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t written = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
    } else {
      pollfd room{master_, POLLOUT, 0};
      if (::poll(&room, 1, 10000) <= 0) throw std::runtime_error("the tool takes no more input");
    }
  }
}

std::string PtyDevice::receive(size_t count, std::chrono::milliseconds limit) const {
  std::string received;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (received.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{master_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::read(master_, chunk, std::min(sizeof chunk, count - received.size()));
    if (got > 0) received.append(chunk, static_cast<size_t>(got));
  }
  return received;
}

std::string PtyDevice::echoThenAnswer(size_t frameSize, const std::string& answer,
                                      const std::vector<size_t>& cuts,
                                      std::chrono::milliseconds gap) const {
  std::string frame = receive(frameSize, std::chrono::seconds(10));
  std::string reply = frame + answer;
  size_t sent = 0;
  for (size_t cut : cuts) {
    send(reply.substr(sent, cut - sent));
    sent = cut;
    std::this_thread::sleep_for(gap);
  }
  send(reply.substr(sent));
  return frame;
}

bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b) && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

void PtyDevice::hangUp() {
  ::close(master_);
  master_ = -1;
}

std::string PtyDevice::config() const {
  return R"({"Address":")" + path_ + R"(","BaudRate":9600,"DataBits":8,"StopBits":1,"Parity":"N"})";
}

std::string bytesFromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string hexFromBytes(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

std::string frameOf(const std::string& hex) {
  std::string request = bytesFromHex(hex);
  Bytes frame = CheckSum(Bytes(request.begin(), request.end()));
  return std::string(frame.begin(), frame.end());
}
