/*
 * Creates a pty pair and moves bytes across it for tests that act as a serial device. The
 * constructor puts the line in raw mode and keeps both descriptors: the master inside a LineEnd
 * that owns it, the slave as a plain descriptor used to read and set the terminal settings.
 * Descriptors in a LineEnd are non-blocking, so its send and receive wait in poll, which lets them
 * give up after a limit. Problems with opening or writing are recorded as test failures, while a
 * receive that runs out of time just returns fewer bytes.
 */
#include "pty_device.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// Rounds toward zero: with 0.9 ms left this gives 0, which receive takes as time up.
std::chrono::milliseconds leftUntil(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// Generous: a tool under an emulator takes its time to start.
constexpr std::chrono::seconds kRoomLimit(10);

}  // namespace

LineEnd::LineEnd(int fd) : fd_(fd) {
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

LineEnd LineEnd::openRaw(const std::string& path) {
  // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return LineEnd();
  }
  termios raw{};
  ::tcgetattr(fd, &raw);
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) ADD_FAILURE() << "raw " << path;
  return LineEnd(fd);
}

LineEnd::LineEnd(LineEnd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LineEnd& LineEnd::operator=(LineEnd&& other) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void LineEnd::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LineEnd::send(const std::string& bytes) const {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t written = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
    } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
      ADD_FAILURE() << "write to the line: " << std::strerror(errno);
      return;
    } else {
      pollfd room{fd_, POLLOUT, 0};
      // The limit starts anew for each wait, so it bounds a stall and not the whole send.
      if (::poll(&room, 1, static_cast<int>(kRoomLimit.count() * 1000)) <= 0) {
        ADD_FAILURE() << "the other end takes no more input";
        return;
      }
    }
  }
}

void LineEnd::sendInPieces(const std::string& bytes, const std::vector<size_t>& cuts,
                           std::chrono::milliseconds gap) const {
  // Cuts are offsets from the start of `bytes`, not piece lengths: 8 bytes with cuts {2, 5} go out
  // as 2, 3 and 3 bytes.
  size_t sent = 0;
  for (size_t cut : cuts) {
    send(bytes.substr(sent, cut - sent));
    sent = cut;
    std::this_thread::sleep_for(gap);
  }
  send(bytes.substr(sent));
}

void LineEnd::sendPaced(const std::string& bytes, std::chrono::microseconds perCharacter) const {
  Clock::time_point due = Clock::now();
  for (char byte : bytes) {
    // Counting from the previous due time, not from now, keeps late wake-ups from adding up over a
    // long answer.
    due += perCharacter;
    std::this_thread::sleep_until(due);
    send(std::string(1, byte));
  }
}

std::string LineEnd::receive(size_t count, std::chrono::milliseconds limit) const {
  std::string received;
  Clock::time_point deadline = Clock::now() + limit;
  while (received.size() < count) {
    std::chrono::milliseconds left = leftUntil(deadline);
    // With a limit of 0 this returns empty even if bytes are waiting.
    if (left.count() <= 0) break;
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    // Asking for no more than is still missing leaves any surplus in the line for the next
    // receive.
    ssize_t got = ::read(fd_, chunk, std::min(sizeof chunk, count - received.size()));
    if (got > 0) received.append(chunk, static_cast<size_t>(got));
    // A hung-up end keeps polling ready with nothing to read: no more will come.
    if (got == 0 || (got < 0 && errno == EIO)) break;
  }
  return received;
}

PtyDevice::PtyDevice() {
  int master = -1;
  char name[256];
  if (::openpty(&master, &slave_, name, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return;
  }
  path_ = name;
  // The tool must not inherit the device's side, or closing it here would not hang up the line.
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  master_ = LineEnd(master);
  termios raw = slaveSettings();
  ::cfmakeraw(&raw);
  setSlaveSettings(raw);
}

PtyDevice::~PtyDevice() {
  // Only the slave needs closing here; master_ closes itself.
  if (slave_ >= 0) ::close(slave_);
}

termios PtyDevice::slaveSettings() const {
  termios settings{};
  ::tcgetattr(slave_, &settings);
  return settings;
}

void PtyDevice::setSlaveSettings(const termios& settings) const {
  ::tcsetattr(slave_, TCSANOW, &settings);
}

std::string PtyDevice::config() const {
  return R"({"Address":")" + path_ + R"(","BaudRate":9600,"DataBits":8,"StopBits":1,"Parity":"N"})";
}

// Repeats the values in config(), so the two must change together, along with B9600 in
// waitForPortSetUp.
std::string PtyDevice::settingsLine() const { return "{ " + path_ + " 9600 8 1 N}\n"; }

bool PtyDevice::waitForPortSetUp(std::chrono::milliseconds limit) const {
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    termios settings = slaveSettings();
    // Looking at the speed before the clock gives at least one look, even with a limit of 0.
    if (cfgetospeed(&settings) == B9600) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b) && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}
