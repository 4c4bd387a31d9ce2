// Whole writes to a descriptor: the one loop that resumes after EINTR and short counts.
#pragma once

#include <string_view>

#include "util/error.h"

// Writes every byte of `data` to `fd`, resuming after signals and short counts and waiting for
// room when the descriptor is non-blocking and full. Fails with the system's text.
Error writeAll(int fd, std::string_view data);
