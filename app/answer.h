// When a Modbus RTU answer is complete: the rules that let `send` stop reading as early as the
// protocol allows, and never cut an answer short. `stepAnswer` joins them into the one decision the
// read loop asks for after every batch of bytes; the functions below it are its parts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "serial/line_settings.h"
#include "util/bytes.h"

// What to do next with the bytes received since `frame` was written.
enum class AnswerWait {
  kFirstByte,  // no byte of the answer yet: wait for more until the read deadline
  kQuietGap,   // an answer is arriving: it ends when the line stays quiet for `quietGap`
  kStop,       // the answer is complete: read no more
};

struct AnswerStep {
  AnswerWait wait = AnswerWait::kFirstByte;
  // Where the answer begins in the input, after line noise and an echo; the input's size while it
  // has not begun.
  size_t answerStart = 0;
  std::chrono::microseconds quietGap{0};  // for kQuietGap; 0 otherwise
};

// Judges the `size` bytes at `input` received after `frame` was written, on a line of `framing`:
// - An answer begins with the unit address, the frame's first byte. Bytes before the first byte
//   equal to it are line noise (a transceiver turning round puts a stray byte on the line): the
//   wait for the first byte goes on. A broadcast (unit 0), and a request of no bytes at all, name
//   no unit that answers: any first byte begins the answer.
// - Unless the request is one whose answer repeats it, a copy of the whole frame where the answer
//   would begin is the adapter's echo (see matchEcho), and the answer is looked for after it by the
//   same rule.
// - The answer is then judged by judgeAnswer: complete stops at once, except while it is still a
//   part of the frame, which may grow into the echo and so waits a frame gap; otherwise the line
//   must stay quiet for quietGapFor its progress.
// The read loop stops on its own when its buffer is full or its deadline passes.
AnswerStep stepAnswer(const Bytes& frame, const uint8_t* input, size_t size,
                      const LineFraming& framing);

enum class AnswerProgress {
  kComplete,       // the CRC checks and the length is the one the function code fixes
  kChecked,        // the CRC checks, no length is fixed: ends after 3.5 character times of quiet
  kStillArriving,  // does not check (yet): ends after the longer quiet gap
};

// Judges the bytes received so far. Fixed lengths: an exception answer (function code with its
// high bit set) 5 bytes; function codes 1, 2, 3, 4 and 23 five plus the byte count in the third
// byte; 5, 6, 15 and 16 eight bytes. Fewer bytes than a fixed length are still arriving even when
// they happen to check.
AnswerProgress judgeAnswer(const uint8_t* data, size_t size);

// Whether the normal answer to `frame` repeats it: function codes 5, 6, 8, 21 and 22 (write single
// coil, write single register, diagnostics, write file record, mask write register). A copy of
// such a request that comes back cannot be told from its answer, so it is taken as the answer.
bool answerMayRepeatRequest(const uint8_t* frame, size_t size);

// How the input received after `frame` was sent compares with it. Adapters that hear their own
// sending (half-duplex RS-485, whose receiver stays on) put a copy of the frame first; only a copy
// of the whole frame, from the first byte on, counts as such an echo.
enum class EchoMatch {
  kNone,   // the input differs from the frame: it is the answer
  kSoFar,  // the input is a shorter prefix of the frame: it may be an echo still arriving
  kWhole,  // the input begins with the whole frame: the answer, if any, follows it
};
EchoMatch matchEcho(const uint8_t* frame, size_t frameSize, const uint8_t* input, size_t size);

// How long the line must stay quiet before an answer in that state is taken as ended: 3.5
// character times (at least 1.75 ms) after an answer that checks; otherwise the larger of that and
// 50 ms, because USB adapters deliver in bursts with pauses between them.
std::chrono::microseconds quietGapFor(AnswerProgress progress, const LineFraming& framing);
