// The program's system-call loops, each in one place: waiting for a descriptor, reading once,
// writing whole, reading a whole file, sleeping. A call that a signal interrupts is resumed. Every
// wait runs to its own deadline on the steady clock, so a signal (a SIGCONT handler makes blocking
// calls return EINTR) never ends one early and a stopped and continued process still ends it when
// it was due. Only a stop signal ends a wait early, once they are held back (util/signals.h): the
// wait then fails with ErrorKind::kStopped.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

using Clock = std::chrono::steady_clock;
// A moment on the steady clock, and a moment a wait or an action must end by.
using Instant = Clock::time_point;
using Deadline = Instant;
// For a wait that ends only when the descriptor is ready.
inline constexpr Deadline kNoDeadline = Deadline::max();

// Waits until `fd` is ready for `events` (poll's) or `deadline` passes. Gives the returned events
// (never 0) when ready, 0 when the deadline passed; the error is the system's text, or a stop
// signal's.
Result<short> waitFor(int fd, short events, Deadline deadline);

// One read of at most `size` bytes from `fd`. Gives the count, or 0 at the end of input or when a
// non-blocking descriptor has nothing yet (EAGAIN); fails with the system's text, of kind kGone
// where the descriptor's device is gone (EIO, ENODEV, ENXIO: an adapter unplugged).
Result<size_t> readOnce(int fd, void* buffer, size_t size);

// Writes `size` bytes to `fd`, resuming after signals and short counts and waiting for room while
// a non-blocking descriptor is full. Gives the number written: all of them, or fewer when
// `deadline` passed first, however the descriptor behaved until then (`deadline` is a budget for
// the whole write). The error, with the count so far, is the system's text, or a stop signal's
// (kind kStopped) that interrupted it; a descriptor that poll calls writable but that refuses
// every write for 5 seconds fails with EAGAIN's text, deadline or none.
Result<size_t> writeAll(int fd, const void* data, size_t size, Deadline deadline);

// The same for the program's own output (standard output or error, which may block): a stop signal
// ends a write stuck on a pipe whose reader has paused (util/signals.h). With a deadline, it first
// waits that long at most for room, for a last line that must not keep the process. Fails with the
// system's text, a stop signal's (kind kStopped), or, when the deadline passed, kind kTimeout.
Error writeAll(int fd, std::string_view data, Deadline deadline = kNoDeadline);

// The whole contents of the file at `path`, at most `limit` bytes (a link to /dev/zero never
// ends). Opening never waits; a file that is not a regular one (a pipe, a FIFO, a terminal) is
// waited for until `deadline` to give its bytes and its end, and fails with EAGAIN's text when it
// has not by then (a FIFO nobody writes to). The error names the failed step (open or read) and
// the path before the system's text: a directory fails at the read, a file over `limit` with
// EFBIG's text. Memory running out is left to the process's new handler.
Result<std::string> readWholeFile(const char* path, size_t limit, Deadline deadline);

// Sleeps until `deadline`, however often a signal interrupts, unless a stop signal comes first:
// then it fails with ErrorKind::kStopped.
Error sleepUntil(Deadline deadline);

// Puts a read-only /dev/null on each of descriptors 0, 1 and 2 that is closed. Otherwise the next
// open (the serial device) would take the number, and text meant for standard output or error
// would go onto the line; writes to the placeholder fail, so lost output is still noticed.
void occupyClosedStandardDescriptors();
