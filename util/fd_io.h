// Whole writes to a descriptor: the one loop that resumes after EINTR and short counts.
#pragma once

#include <string_view>

#include "util/error.h"

// Writes every byte of `data` to `fd`, resuming after signals and short counts and waiting for
// room when the descriptor is non-blocking and full. Fails with the system's text.
Error writeAll(int fd, std::string_view data);

// Puts a read-only /dev/null on each of descriptors 0, 1 and 2 that is closed. Otherwise the next
// open (the serial device) would take the number, and text meant for standard output or error
// would go onto the line; writes to the placeholder fail, so lost output is still noticed.
void occupyClosedStandardDescriptors();
