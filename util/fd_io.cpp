#include "util/fd_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/signals.h"

namespace {

// How long a descriptor may refuse writes that poll calls possible before it counts as failed,
// and the pause between tries meanwhile.
constexpr std::chrono::seconds kRefusalLimit{5};
constexpr std::chrono::milliseconds kRefusalPause{1};

// What waits for `fds` (none for a sleep) until `deadline` with ppoll: the stop signals held back
// come through only while it waits, so one that came before is taken there, never missed. Gives
// ppoll's count, or -1 with errno; EINTR from a signal other than a stop signal is resumed.
int pollUntil(pollfd* fds, nfds_t count, Deadline deadline, unsigned stopsBefore) {
  for (;;) {
    timespec left{};
    timespec* limit = nullptr;
    if (deadline != kNoDeadline) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
      ns = std::max(ns, std::chrono::nanoseconds::zero());
      left = {static_cast<time_t>(ns.count() / 1000000000),
              static_cast<long>(ns.count() % 1000000000)};
      limit = &left;
    }
    int ready = ::ppoll(fds, count, limit, stopSignalsWaitMask());
    if (ready >= 0 || errno != EINTR || stopSignalCount() != stopsBefore) return ready;
  }
}

}  // namespace

Result<short> waitFor(int fd, short events, Deadline deadline) {
  unsigned stopsBefore = stopSignalCount();
  for (;;) {
    pollfd ready{fd, events, 0};
    int count = pollUntil(&ready, 1, deadline, stopsBefore);
    if (count > 0) return {ready.revents, Error()};
    if (count == 0) {
      // A wait may wake a little early on a coarse clock; only the deadline ends it.
      if (Clock::now() >= deadline) return {0, Error()};
      continue;
    }
    if (errno == EINTR) return {0, stoppedBySignal()};
    return {0, Error(systemErrorText(errno))};
  }
}

Result<size_t> readOnce(int fd, void* buffer, size_t size) {
  for (;;) {
    ssize_t got = ::read(fd, buffer, size);
    if (got >= 0) return {static_cast<size_t>(got), Error()};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, Error()};
    ErrorKind kind =
        errno == EIO || errno == ENODEV || errno == ENXIO ? ErrorKind::kGone : ErrorKind::kOther;
    return {0, Error(systemErrorText(errno), kind)};
  }
}

Result<size_t> writeAll(int fd, const void* data, size_t size, Deadline deadline) {
  unsigned stopsBefore = stopSignalCount();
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
    if (count < 0 && errno == EINTR) {
      if (stopSignalCount() != stopsBefore) return {written, stoppedBySignal()};
      continue;
    }
    if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return {written, Error(systemErrorText(errno))};
    }
    if (calledWritable) {
      // Writable by poll yet refused: another writer may have been quicker for a moment, but a
      // descriptor that does so for kRefusalLimit is broken, even without a deadline.
      Instant now = Clock::now();
      if (refusingUntil == kNoDeadline) refusingUntil = now + kRefusalLimit;
      if (now >= refusingUntil) return {written, Error(systemErrorText(EAGAIN))};
      if (Error slept = sleepUntil(std::min(now + kRefusalPause, deadline)))
        return {written, slept};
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

Error writeAll(int fd, std::string_view data, Deadline deadline) {
  if (deadline != kNoDeadline) {
    // A pipe or socket that calls itself writable takes a line of a few KiB without blocking.
    Result<short> room = waitFor(fd, POLLOUT, deadline);
    if (room.error) return room.error;
    if (!room.value) return Error(systemErrorText(ETIMEDOUT), ErrorKind::kTimeout);
  }
  StopSignalsLetIn whileItBlocks;
  return writeAll(fd, data.data(), data.size(), deadline).error;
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
      text.resize(used == 0 ? room : std::min(2 * used, limit + 1));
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

Error sleepUntil(Deadline deadline) {
  unsigned stopsBefore = stopSignalCount();
  // What is left is counted again after every wake on the steady clock: a signal or a stop cannot
  // stretch the sleep.
  while (Clock::now() < deadline) {
    if (pollUntil(nullptr, 0, deadline, stopsBefore) < 0 && errno == EINTR)
      return stoppedBySignal();
  }
  return Error();
}

void occupyClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open takes the lowest free number, which is this one.
    int placeholder = ::open("/dev/null", O_RDONLY);
    if (placeholder >= 0 && placeholder != fd) ::close(placeholder);
  }
}
