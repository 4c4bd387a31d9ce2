// When a Modbus RTU answer is complete, and what came back: the rules that let `send` stop reading
// as early as the protocol allows, never cut an answer short, and tell a device's answer from its
// refusal, a broken answer, or none. `stepAnswer` joins them into the one decision the read loop
// asks for after every batch of bytes, `judgeReceived` into the verdict once it has stopped; the
// functions below them are their parts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/bytes.h"

// The bytes received since the frame was written, as the read loop holds them.
struct Received {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  // How many of them were read before the device could have begun to answer: sooner after the
  // write began than the frame's time on the line plus one character (a device hears the whole
  // request before it answers, and its first byte takes a character's time). On a line with a
  // wire these are the adapter's echo or line noise, never the answer; 0 where time cannot tell
  // (a pseudo-terminal carries a simulated device's answer in microseconds).
  size_t beforeAnswerPossible = 0;
  // How many were in hand before the device could have sent a whole copy of the frame: sooner
  // after the write began than the frame's time on the line twice, the request's and then the
  // copy's own. A copy all in hand by then is the adapter's echo, however late the adapter handed
  // it over (USB adapters hold what they receive a while); 0 where time cannot tell.
  size_t beforeCopyPossible = 0;
};

// What to do next with the bytes received since `frame` was written.
enum class AnswerWait {
  kFirstByte,  // no answer has begun: wait for more until the read deadline
  kRest,       // an answer of a fixed length has begun, or bytes that may yet grow into the
               // adapter's echo: wait for the rest until the read deadline, however long the line
               // pauses (radio modems and gateways pause inside a frame)
  kQuietGap,   // an answer is arriving: it ends when the line stays quiet for `quietGap`
  kStop,       // the answer is complete: read no more
};

struct AnswerStep {
  AnswerWait wait = AnswerWait::kFirstByte;
  std::chrono::microseconds quietGap{0};  // for kQuietGap; 0 otherwise
  // The time the answer begun takes on the line: the length its function code fixes, or the bytes
  // of it so far where none is fixed. The read deadline is that much later: the wire time of an
  // answer is not waiting time. 0 while no answer has begun.
  std::chrono::microseconds wireTime{0};
};

// Judges the bytes received after `frame` was written, on a line whose characters take
// `characterTime` each. `frame` is a request of a unit address and a function code at least, with
// its CRC:
// - An answer begins with the unit address, the frame's first byte, followed by the request's
//   function code or its exception form (high bit set): every answer repeats them. Other bytes,
//   a unit-address byte followed by anything else among them, are line noise (a transceiver
//   turning round puts a stray byte on the line): the wait for the answer goes on. A unit-address
//   byte that is the last byte so far is neither yet: the next byte decides. A broadcast (unit 0)
//   names no unit that answers: any first byte begins the answer.
// - A copy of the whole frame where the answer would begin is the adapter's echo (see matchEcho),
//   and the answer is looked for after it by the same rules. Where the answer itself repeats the
//   request (see answerRepeatsRequest), the copy is the echo when it began before the answer was
//   possible or was whole before a copy from the device could be, or when any byte, noise
//   included, follows it within the longer quiet gap; otherwise it is the answer.
// - Bytes that so far match the start of the frame may yet grow into its echo: short of a
//   complete answer they wait like an answer of a fixed length that has not all come, and a
//   complete answer among them waits a frame gap.
// - The answer is then judged by judgeAnswer: complete stops at once, whatever follows it in the
//   same batch; short of the length its function code fixes, it waits for the rest until the
//   deadline; otherwise the line must stay quiet for quietGapFor its progress.
// The read loop stops on its own when its buffer is full or its deadline passes.
AnswerStep stepAnswer(const Bytes& frame, const Received& received,
                      std::chrono::microseconds characterTime);

enum class AnswerKind {
  kAnswer,     // an answer whose CRC checks and that is no exception; any bytes after a broadcast,
               // which no device answers
  kException,  // the device refused the request: an exception answer whose CRC checks
  kNone,       // no answer began: nothing came, or only line noise and the adapter's echo
  kBroken,     // an answer began but does not check: cut short, or its CRC is wrong
};

struct AnswerVerdict {
  AnswerKind kind = AnswerKind::kNone;
  size_t length = 0;          // how many bytes of it came; of a complete one, its own length
  size_t fixedLength = 0;     // the length its function code fixes, where the bytes tell it; else 0
  bool cutShort = false;      // kBroken: fewer bytes came than its function code fixes
  uint8_t exceptionCode = 0;  // for kException
};

// What came back for `frame`, once the read loop has stopped, by the rules of stepAnswer.
AnswerVerdict judgeReceived(const Bytes& frame, const Received& received);

enum class AnswerProgress {
  kComplete,       // the CRC checks at the length the function code fixes; what follows is not the
                   // answer's
  kShort,          // the function code fixes a length that has not all arrived
  kChecked,        // the CRC checks, no length is fixed: ends after 3.5 character times of quiet
  kStillArriving,  // does not check (yet): ends after the longer quiet gap
};

// Judges the bytes received so far, from the unit address on. An exception answer (function code
// with its high bit set) is 5 bytes; the table of function codes in answer.cpp fixes the length
// of others: counted (five bytes around the byte count in the third byte) or eight. Fewer bytes
// than a fixed length (or than it takes to tell it) are short even when they happen to check; at
// that length or beyond, the answer is complete when its first that many bytes check.
AnswerProgress judgeAnswer(const uint8_t* data, size_t size);

// Whether the normal answer to `frame` repeats it, as the table of function codes says (writes of
// a single coil or register, among others).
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

// The name the Modbus application protocol gives an exception code, or an empty text for a code
// it does not define.
std::string_view exceptionName(uint8_t code);
