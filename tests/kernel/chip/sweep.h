// The speed sweep of a chip's port, for the kernel stage's driver row: each speed set on one
// descriptor held open (a pl2303 waits 256 character times at each close), from 9600 bit/s as
// stty would, with the speed termios shows after it and the one the chip was last given, as
// usb_chip's log says ("line SPEED ..."). One process where a shell would start a hundred, which
// on an emulated ARMv6 costs minutes.
#pragma once

// Prints "ASKED:SHOWN:CHIP " for each of `speeds` (bit/s, decimal) on `device`, then a newline;
// CHIP is empty while the log has no line. 0, or 1 with the fault told on standard error.
#ifdef __cplusplus
extern "C" {
#endif
int sweepSpeeds(const char* device, const char* log, char* const* speeds, int count);
#ifdef __cplusplus
}
#endif
