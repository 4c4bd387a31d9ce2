#include "modbus/answer.h"

#include <algorithm>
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

// Set in the function code of an exception answer.
constexpr uint8_t kExceptionFlag = 0x80;
// Unit, function code, exception code and CRC.
constexpr size_t kExceptionAnswerLength = 5;
// Unit, function code, byte count and CRC.
constexpr size_t kCountedAnswerOverhead = 5;
constexpr size_t kEightByteAnswerLength = 8;

// The CRC that completes every frame, after the request's bytes.
constexpr size_t kCheckBytes = 2;

// The length that the function code of the answer in `data` fixes: 0 when it fixes none or has not
// come yet, and more than `size` while the byte count that tells it is still to come.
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
      return size < 3 ? size + 1 : kCountedAnswerOverhead + size_t{data[2]};
  }
  return 0;
}

// Where the answer can begin at or after `from`: the first byte equal to the unit address that is
// followed by the request's function code or its exception form, or `from` itself when no unit is
// addressed. The input's size when there is no such byte yet, a unit-address byte still waiting
// for the next one included.
size_t answerBegin(const Bytes& frame, const uint8_t* input, size_t size, size_t from) {
  size_t requestSize = frame.size() - std::min(frame.size(), kCheckBytes);
  if (requestSize == 0 || frame[0] == 0) return from;
  uint8_t unit = frame[0];
  for (size_t at = from; at < size; ++at) {
    if (input[at] != unit) continue;
    if (requestSize < 2) return at;  // no function code to hold the answer to
    if (at + 1 == size) return size;
    uint8_t function = input[at + 1];
    if (function == frame[1] || function == (frame[1] | kExceptionFlag)) return at;
  }
  return size;
}

}  // namespace

AnswerProgress judgeAnswer(const uint8_t* data, size_t size) {
  size_t length = fixedLength(data, size);
  if (size < length) return AnswerProgress::kShort;
  // The CRC over a whole frame, its own check bytes included, is 0.
  bool checks = size >= 4 && crc16Of(data, size) == 0;
  if (!checks) return AnswerProgress::kStillArriving;
  return size == length ? AnswerProgress::kComplete : AnswerProgress::kChecked;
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
  microseconds frameGap = std::max(microseconds(characterTime.count() * 7 / 2), microseconds(1750));
  if (progress == AnswerProgress::kChecked) return frameGap;
  return std::max(frameGap, microseconds(50000));
}

AnswerStep stepAnswer(const Bytes& frame, const uint8_t* input, size_t size,
                      std::chrono::microseconds characterTime) {
  size_t start = answerBegin(frame, input, size, 0);
  EchoMatch echo = matchEcho(frame.data(), frame.size(), input + start, size - start);
  if (echo == EchoMatch::kWhole) {
    size_t next = answerBegin(frame, input, size, start + frame.size());
    // A copy of a request whose answer repeats it is that answer, unless more follows soon: on an
    // adapter that hears its own sending it is the echo, and the device's answer comes after it.
    if (next == size && answerRepeatsRequest(frame.data(), frame.size())) {
      return {AnswerWait::kQuietGap, quietGapFor(AnswerProgress::kStillArriving, characterTime)};
    }
    start = next;
    echo = EchoMatch::kNone;
  }
  if (start == size) return {AnswerWait::kFirstByte};
  AnswerProgress progress = judgeAnswer(input + start, size - start);
  if (progress == AnswerProgress::kShort) return {AnswerWait::kRest};
  if (progress == AnswerProgress::kComplete) {
    if (echo == EchoMatch::kNone) return {AnswerWait::kStop};
    // A whole answer that so far matches the start of the frame (answers of 15 and 16 repeat its
    // first six bytes) may yet grow into an echo: a frame gap of quiet decides.
    progress = AnswerProgress::kChecked;
  }
  return {AnswerWait::kQuietGap, quietGapFor(progress, characterTime)};
}
