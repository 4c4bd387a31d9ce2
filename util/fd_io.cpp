#include "util/fd_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

namespace {

// How long a descriptor may refuse writes that poll calls possible before it counts as failed,
// and the pause between tries meanwhile.
constexpr std::chrono::seconds kRefusalLimit{5};
constexpr std::chrono::milliseconds kRefusalPause{1};

// Milliseconds left until `deadline` for poll, rounded up so that a wait never ends early; -1
// (no limit) for no deadline.
int millisecondsUntil(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

Result<short> waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd ready{fd, events, 0};
    int count = ::poll(&ready, 1, millisecondsUntil(deadline));
    if (count > 0) return {ready.revents, Error()};
    if (count == 0) {
      // poll may wake a little early on a coarse clock; only the deadline ends the wait.
      if (Clock::now() >= deadline) return {0, Error()};
      continue;
    }
    if (errno != EINTR) return {0, Error(systemErrorText(errno))};
  }
}

Result<size_t> writeAll(int fd, const void* data, size_t size, Deadline deadline) {
  const char* bytes = static_cast<const char*>(data);
  size_t written = 0;
  bool calledWritable = false;  // poll said so since the last write
  Deadline refusingUntil = kNoDeadline;
  for (bool first = true; written < size; first = false) {
    // The deadline ends the write whatever the descriptor answers: a driver may refuse with
    // EAGAIN while poll calls it writable, or take a byte at a time for ever.
    if (!first && Clock::now() >= deadline) break;
    ssize_t count = ::write(fd, bytes + written, size - written);
    if (count > 0) {
      written += static_cast<size_t>(count);
      calledWritable = false;
      refusingUntil = kNoDeadline;
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return {written, Error(systemErrorText(errno))};
    }
    if (calledWritable) {
      // Writable by poll yet refused: another writer may have been quicker for a moment, but a
      // descriptor that does so for kRefusalLimit is broken, even without a deadline.
      Deadline now = Clock::now();
      if (refusingUntil == kNoDeadline) refusingUntil = now + kRefusalLimit;
      if (now >= refusingUntil) return {written, Error(systemErrorText(EAGAIN))};
      sleepUntil(std::min(now + kRefusalPause, deadline));
      calledWritable = false;
      continue;
    }
    // Full: wait until it drains rather than spin or drop the rest.
    Result<short> room = waitFor(fd, POLLOUT, deadline);
    if (room.error) return {written, room.error};
    if (!room.value) break;
    calledWritable = true;
  }
  return {written, Error()};
}

Error writeAll(int fd, std::string_view data) {
  return writeAll(fd, data.data(), data.size(), kNoDeadline).error;
}

Result<std::string> readWholeFile(const char* path, size_t limit, Deadline deadline) {
  Result<std::string> result;
  // Non-blocking, so that neither the open (a FIFO without a writer) nor a read (a FIFO or a
  // terminal with nothing to give) can wait for ever; a regular file never blocks anyway.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    result.error = Error(std::string("open ") + path + ": " + systemErrorText(errno));
    return result;
  }
  // Straight into the text, no copy through a buffer: a regular file takes one read of its size
  // and one that finds the end.
  struct stat info {};
  size_t room = 4096;
  bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (regular && info.st_size > 0) room = std::min(static_cast<size_t>(info.st_size), limit) + 1;
  std::string& text = result.value;
  size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      if (used > limit) {
        text.clear();
        result.error = Error(std::string("read ") + path + ": " + systemErrorText(EFBIG));
        break;
      }
      try {
        text.resize(used == 0 ? room : std::min(2 * used, limit + 1));
      } catch (const std::bad_alloc&) {
        text.clear();
        text.shrink_to_fit();
        result.error = Error(std::string("read ") + path + ": " + systemErrorText(ENOMEM));
        break;
      }
    }
    // Anything else may still be waiting for its bytes (a pipe whose writer has not written yet),
    // up to the deadline. A FIFO whose writer never came shows neither input nor a hang-up, and
    // would read as an empty file without the wait.
    if (!regular) {
      Result<short> ready = waitFor(fd, POLLIN, deadline);
      if (ready.error || !ready.value) {
        text.clear();
        std::string why = ready.error ? ready.error.message() : systemErrorText(EAGAIN);
        result.error = Error(std::string("read ") + path + ": " + why);
        break;
      }
    }
    ssize_t got = ::read(fd, text.data() + used, text.size() - used);
    if (got > 0) {
      used += static_cast<size_t>(got);
    } else if (got == 0) {
      text.resize(used);
      break;
    } else if (errno != EINTR && errno != EAGAIN) {  // EAGAIN: another reader was first
      text.clear();
      result.error = Error(std::string("read ") + path + ": " + systemErrorText(errno));
      break;
    }
  }
  ::close(fd);
  return result;
}

void sleepUntil(Deadline deadline) {
  // On the monotonic clock itself, to an absolute time: a signal or a stop cannot stretch it.
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
  timespec until{static_cast<time_t>(since.count() / 1000000000),
                 static_cast<long>(since.count() % 1000000000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

void occupyClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open takes the lowest free number, which is this one.
    int placeholder = ::open("/dev/null", O_RDONLY);
    if (placeholder >= 0 && placeholder != fd) ::close(placeholder);
  }
}
