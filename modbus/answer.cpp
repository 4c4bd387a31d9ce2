#include "modbus/answer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "modbus/crc_modbus.h"

namespace {

// How long the normal answer to a function code is.
enum class AnswerLength {
  kNotFixed,  // only a CRC that checks tells where it may end
  kCounted,   // unit, function code, byte count and CRC around the bytes the count announces
  kEight,     // unit, function code, address, quantity or value, and CRC
};

// What the answers to a function code look like.
struct FunctionCode {
  uint8_t code;
  AnswerLength length;
  bool repeatsRequest;  // the normal answer is a copy of the request
};

// The function codes whose answers are known by their shape; the answer to any other code has no
// fixed length and does not repeat the request.
constexpr FunctionCode kFunctionCodes[] = {
    {0x01, AnswerLength::kCounted, false},  // read coils
    {0x02, AnswerLength::kCounted, false},  // read discrete inputs
    {0x03, AnswerLength::kCounted, false},  // read holding registers
    {0x04, AnswerLength::kCounted, false},  // read input registers
    {0x05, AnswerLength::kEight, true},     // write single coil
    {0x06, AnswerLength::kEight, true},     // write single register
    {0x08, AnswerLength::kNotFixed, true},  // diagnostics
    {0x0f, AnswerLength::kEight, false},    // write multiple coils
    {0x10, AnswerLength::kEight, false},    // write multiple registers
    {0x15, AnswerLength::kNotFixed, true},  // write file record
    {0x16, AnswerLength::kNotFixed, true},  // mask write register
    {0x17, AnswerLength::kCounted, false},  // read/write multiple registers
};
constexpr FunctionCode kOtherCode{0, AnswerLength::kNotFixed, false};

const FunctionCode& functionCode(uint8_t code) {
  for (const FunctionCode& known : kFunctionCodes) {
    if (known.code == code) return known;
  }
  return kOtherCode;
}

// The unit address of a broadcast, which every device carries out and none answers.
constexpr uint8_t kBroadcastUnit = 0;
// Set in the function code of an exception answer.
constexpr uint8_t kExceptionFlag = 0x80;
// The silent interval that ends a frame on a Modbus serial line: 3.5 character times, in halves;
// above 19200 bit/s, where that would be shorter, the line fixes it at 1750 us.
constexpr int kFrameGapHalfCharacters = 7;
constexpr std::chrono::microseconds kShortestFrameGap{1750};
// How long an answer that does not check yet may pause: USB adapters deliver in bursts with pauses
// between them.
constexpr std::chrono::microseconds kBurstGap{50000};

// Unit, function code, exception code and CRC.
constexpr size_t kExceptionAnswerLength = 5;
// Unit, function code, byte count and CRC.
constexpr size_t kCountedAnswerOverhead = 5;
constexpr size_t kEightByteAnswerLength = 8;

// The exception codes the Modbus application protocol defines, by the names it gives them.
struct ExceptionCode {
  uint8_t code;
  std::string_view name;
};
constexpr ExceptionCode kExceptionCodes[] = {
    {0x01, "illegal function"},
    {0x02, "illegal data address"},
    {0x03, "illegal data value"},
    {0x04, "server device failure"},
    {0x05, "acknowledge"},
    {0x06, "server device busy"},
    {0x07, "negative acknowledge"},
    {0x08, "memory parity error"},
    {0x0a, "gateway path unavailable"},
    {0x0b, "gateway target device failed to respond"},
};

// A length that the function code fixes and the bytes so far do not tell yet: the byte count that
// tells it is still to come. It is longer than any answer so far.
constexpr size_t kLengthToCome = SIZE_MAX;

// The length that the function code of the answer in `data` fixes: 0 when it fixes none or has not
// come yet, kLengthToCome while the byte count that tells it is still to come.
size_t fixedLength(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t function = data[1];
  if (function & kExceptionFlag) return kExceptionAnswerLength;
  switch (functionCode(function).length) {
    case AnswerLength::kNotFixed:
      return 0;
    case AnswerLength::kEight:
      return kEightByteAnswerLength;
    case AnswerLength::kCounted:
      return size < 3 ? kLengthToCome : kCountedAnswerOverhead + size_t{data[2]};
  }
  return 0;
}

// Where the answer can begin at or after `from`: the first byte equal to the unit address that is
// followed by the request's function code or its exception form, or `from` itself for a
// broadcast, which addresses no unit. The input's size when there is no such byte yet, a
// unit-address byte still waiting for the next one included.
size_t answerBegin(const Bytes& frame, const uint8_t* input, size_t size, size_t from) {
  if (frame[0] == kBroadcastUnit) return from;
  uint8_t unit = frame[0];
  for (size_t at = from; at < size; ++at) {
    if (input[at] != unit) continue;
    if (at + 1 == size) return size;
    uint8_t function = input[at + 1];
    if (function == frame[1] || function == (frame[1] | kExceptionFlag)) return at;
  }
  return size;
}

// What the bytes received so far hold, by the rules of stepAnswer.
struct Located {
  size_t start = 0;              // where the answer begins; the size while none has begun
  bool copyMayBeAnswer = false;  // it is a copy of a frame whose answer repeats it, with nothing
                                 // after it yet, that time has not shown to be the echo
  bool mayBeEcho = false;        // it matches the start of the frame so far, short of all of it
};

Located locateAnswer(const Bytes& frame, const Received& received) {
  const uint8_t* input = received.bytes;
  size_t size = received.size;
  size_t start = answerBegin(frame, input, size, 0);
  EchoMatch echo = matchEcho(frame.data(), frame.size(), input + start, size - start);
  if (echo == EchoMatch::kSoFar && start < size) return {start, false, true};
  if (echo != EchoMatch::kWhole) return {start};
  // A copy of a request whose answer repeats it is that answer, unless it came too soon to be one
  // or anything follows it soon: then it was the adapter's echo of the frame, and the device's
  // answer comes after it.
  size_t copyEnd = start + frame.size();
  bool tooSoon = start < received.beforeAnswerPossible || copyEnd <= received.beforeCopyPossible;
  if (!tooSoon && copyEnd == size && answerRepeatsRequest(frame.data(), frame.size())) {
    return {start, true};
  }
  return {answerBegin(frame, input, size, copyEnd)};
}

// judgeAnswer of the answer located, at `data`, but for bytes that may yet grow into the echo: a
// complete answer they begin with is theirs only when it is all of them, and bytes after it that
// still match the frame are the echo growing, which does not check yet.
AnswerProgress progressOf(const Located& answer, const uint8_t* data, size_t length) {
  AnswerProgress progress = judgeAnswer(data, length);
  if (answer.mayBeEcho && progress == AnswerProgress::kComplete &&
      length > fixedLength(data, length)) {
    return AnswerProgress::kStillArriving;
  }
  return progress;
}

}  // namespace

AnswerProgress judgeAnswer(const uint8_t* data, size_t size) {
  size_t length = fixedLength(data, size);
  if (size < length) return AnswerProgress::kShort;
  // The CRC over a whole frame, its own check bytes included, is 0. An answer that checks at the
  // length its function code fixes is whole: what follows it (a transceiver turning round, a
  // second answer in the same USB packet) is not its.
  if (length != 0 && crc16Of(data, length) == 0) return AnswerProgress::kComplete;
  bool checks = size >= 4 && crc16Of(data, size) == 0;
  return checks ? AnswerProgress::kChecked : AnswerProgress::kStillArriving;
}

bool answerRepeatsRequest(const uint8_t* frame, size_t size) {
  return size >= 2 && functionCode(frame[1]).repeatsRequest;
}

EchoMatch matchEcho(const uint8_t* frame, size_t frameSize, const uint8_t* input, size_t size) {
  size_t compared = std::min(frameSize, size);
  if (compared > 0 && std::memcmp(frame, input, compared) != 0) return EchoMatch::kNone;
  return size >= frameSize ? EchoMatch::kWhole : EchoMatch::kSoFar;
}

std::chrono::microseconds quietGapFor(AnswerProgress progress,
                                      std::chrono::microseconds characterTime) {
  using std::chrono::microseconds;
  microseconds frameGap = std::max(characterTime * kFrameGapHalfCharacters / 2, kShortestFrameGap);
  if (progress == AnswerProgress::kChecked) return frameGap;
  return std::max(frameGap, kBurstGap);
}

AnswerStep stepAnswer(const Bytes& frame, const Received& received,
                      std::chrono::microseconds characterTime) {
  Located answer = locateAnswer(frame, received);
  size_t size = received.size;
  if (answer.start == size) return {AnswerWait::kFirstByte};
  const uint8_t* data = received.bytes + answer.start;
  size_t length = size - answer.start;
  size_t fixed = fixedLength(data, length);
  size_t onTheLine = fixed == kLengthToCome ? length : std::max(fixed, length);
  auto wireTime = characterTime * static_cast<int64_t>(onTheLine);
  if (answer.copyMayBeAnswer) {
    return {AnswerWait::kQuietGap, quietGapFor(AnswerProgress::kStillArriving, characterTime),
            wireTime};
  }
  AnswerProgress progress = progressOf(answer, data, length);
  if (progress == AnswerProgress::kShort) return {AnswerWait::kRest, {}, wireTime};
  if (answer.mayBeEcho) {
    // Short of an answer that checks, bytes that match the start of the frame wait for the rest
    // of it, however long the line pauses. A whole answer among them (answers of 15 and 16 repeat
    // its first six bytes) may yet grow into the echo: a frame gap of quiet decides.
    if (progress == AnswerProgress::kStillArriving) return {AnswerWait::kRest, {}, wireTime};
    progress = AnswerProgress::kChecked;
  }
  if (progress == AnswerProgress::kComplete) return {AnswerWait::kStop, {}, wireTime};
  return {AnswerWait::kQuietGap, quietGapFor(progress, characterTime), wireTime};
}

AnswerVerdict judgeReceived(const Bytes& frame, const Received& received) {
  if (frame[0] == kBroadcastUnit) return {AnswerKind::kAnswer};
  Located answer = locateAnswer(frame, received);
  AnswerVerdict verdict{.length = received.size - answer.start};
  if (verdict.length == 0) return verdict;
  const uint8_t* data = received.bytes + answer.start;
  size_t fixed = fixedLength(data, verdict.length);
  verdict.fixedLength = fixed == kLengthToCome ? 0 : fixed;
  AnswerProgress progress = progressOf(answer, data, verdict.length);
  if (progress == AnswerProgress::kComplete) verdict.length = verdict.fixedLength;
  switch (progress) {
    case AnswerProgress::kShort:
      verdict.kind = AnswerKind::kBroken;
      verdict.cutShort = true;
      break;
    case AnswerProgress::kStillArriving:
      verdict.kind = AnswerKind::kBroken;
      break;
    case AnswerProgress::kComplete:
    case AnswerProgress::kChecked:
      verdict.kind = (data[1] & kExceptionFlag) ? AnswerKind::kException : AnswerKind::kAnswer;
      if (verdict.kind == AnswerKind::kException) verdict.exceptionCode = data[2];
      break;
  }
  return verdict;
}

std::string_view exceptionName(uint8_t code) {
  for (const ExceptionCode& known : kExceptionCodes) {
    if (known.code == code) return known.name;
  }
  return {};
}
