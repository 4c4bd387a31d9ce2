/*
 * Reckons line times from a framing whose baud must not be 0, since it divides by it.
 */
#include "serial/line_framing.h"

std::chrono::microseconds characterTime(const LineFraming& framing) {
  int bits = 1 + framing.dataBits + (framing.parity == 'N' ? 0 : 1) + framing.stopBits;
  // 8E1 at 19200 baud gives 11 bits, so 572.9 becomes 573.
  return std::chrono::microseconds((bits * 1000000LL + framing.baud - 1) / framing.baud);
}

std::chrono::microseconds drainTimeFor(size_t queued, std::chrono::microseconds perCharacter) {
  constexpr size_t kFifoAllowance = 64;
  constexpr std::chrono::microseconds kTimerMargin{100000};
  return static_cast<std::chrono::microseconds::rep>(queued + kFifoAllowance) * perCharacter +
         kTimerMargin;
}
