// When a Modbus RTU answer is complete: the rules that let `send` stop reading as early as the
// protocol allows, and never cut an answer short. `stepAnswer` joins them into the one decision the
// read loop asks for after every batch of bytes; the functions below it are its parts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "util/bytes.h"

// What to do next with the bytes received since `frame` was written.
enum class AnswerWait {
  kFirstByte,  // no answer has begun: wait for more until the read deadline
  kRest,       // an answer of a fixed length has begun: wait for the rest until the read deadline,
               // however long the line pauses (radio modems and gateways pause inside a frame)
  kQuietGap,   // an answer is arriving: it ends when the line stays quiet for `quietGap`
  kStop,       // the answer is complete: read no more
};

struct AnswerStep {
  AnswerWait wait = AnswerWait::kFirstByte;
  std::chrono::microseconds quietGap{0};  // for kQuietGap; 0 otherwise
};

// Judges the `size` bytes at `input` received after `frame` was written, on a line whose
// characters take `characterTime` each:
// - An answer begins with the unit address, the frame's first byte, followed by the request's
//   function code or its exception form (high bit set): every answer repeats them. Other bytes,
//   a unit-address byte followed by anything else among them, are line noise (a transceiver
//   turning round puts a stray byte on the line): the wait for the answer goes on. A unit-address
//   byte that is the last byte so far is neither yet: the next byte decides.
//   A broadcast (unit 0) and a request of no bytes name no unit that answers: any first byte begins
//   the answer. A request of one byte names no function code: its unit address begins the answer.
// - A copy of the whole frame where the answer would begin is the adapter's echo (see matchEcho),
//   and the answer is looked for after it by the same rules. Where the answer itself repeats the
//   request (see answerRepeatsRequest), the copy is the answer unless more bytes follow it within
//   the longer quiet gap: then the copy was the echo, and the answer (the device's own copy, or its
//   exception) is looked for after it.
// - The answer is then judged by judgeAnswer: complete stops at once, except while it is still a
//   part of the frame, which may grow into the echo and so waits a frame gap; short of the length
//   its function code fixes, it waits for the rest until the deadline; otherwise the line must
//   stay quiet for quietGapFor its progress.
// The read loop stops on its own when its buffer is full or its deadline passes.
AnswerStep stepAnswer(const Bytes& frame, const uint8_t* input, size_t size,
                      std::chrono::microseconds characterTime);

enum class AnswerProgress {
  kComplete,       // the CRC checks and the length is the one the function code fixes
  kShort,          // the function code fixes a length that has not all arrived
  kChecked,        // the CRC checks, no length is fixed: ends after 3.5 character times of quiet
  kStillArriving,  // does not check (yet): ends after the longer quiet gap
};

// Judges the bytes received so far, from the unit address on. Fixed lengths: an exception answer
// (function code with its high bit set) 5 bytes; function codes 1, 2, 3, 4 and 23 five plus the
// byte count in the third byte; 5, 6, 15 and 16 eight bytes. Fewer bytes than a fixed length (or
// than it takes to tell it) are short even when they happen to check.
AnswerProgress judgeAnswer(const uint8_t* data, size_t size);

// Whether the normal answer to `frame` repeats it: function codes 5, 6, 8, 21 and 22 (write single
// coil, write single register, diagnostics, write file record, mask write register).
bool answerRepeatsRequest(const uint8_t* frame, size_t size);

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
std::chrono::microseconds quietGapFor(AnswerProgress progress,
                                      std::chrono::microseconds characterTime);
