#include "app/answer.h"

#include <algorithm>
#include <cstring>

#include "app/crc_modbus.h"

namespace {

// Function codes whose answers have a fixed length, and those whose normal answer repeats the
// request.
constexpr uint8_t kReadCoils = 0x01;
constexpr uint8_t kReadDiscreteInputs = 0x02;
constexpr uint8_t kReadHoldingRegisters = 0x03;
constexpr uint8_t kReadInputRegisters = 0x04;
constexpr uint8_t kWriteSingleCoil = 0x05;
constexpr uint8_t kWriteSingleRegister = 0x06;
constexpr uint8_t kDiagnostics = 0x08;
constexpr uint8_t kWriteMultipleCoils = 0x0f;
constexpr uint8_t kWriteMultipleRegisters = 0x10;
constexpr uint8_t kWriteFileRecord = 0x15;
constexpr uint8_t kMaskWriteRegister = 0x16;
constexpr uint8_t kReadWriteMultipleRegisters = 0x17;
// Set in the function code of an exception answer.
constexpr uint8_t kExceptionFlag = 0x80;

// Unit, function code, exception code and CRC.
constexpr size_t kExceptionAnswerLength = 5;
// Unit, function code, byte count and CRC, around the bytes the count announces.
constexpr size_t kReadAnswerOverhead = 5;
// Unit, function code, address, quantity or value, and CRC.
constexpr size_t kWriteAnswerLength = 8;

// The CRC that completes every frame; a frame of no more than this carries no request byte.
constexpr size_t kCheckBytes = 2;

// 0 when the function code fixes no length, or the bytes so far do not yet tell it.
size_t fixedLength(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t function = data[1];
  if (function & kExceptionFlag) return kExceptionAnswerLength;
  switch (function) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters:
    case kReadWriteMultipleRegisters:
      return size >= 3 ? kReadAnswerOverhead + size_t{data[2]} : 0;
    case kWriteSingleCoil:
    case kWriteSingleRegister:
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters:
      return kWriteAnswerLength;
    default:
      return 0;
  }
}

// Where the answer can begin at or after `from`: the first byte equal to the unit address, or
// `from` itself when no unit is addressed. The input's size when it holds no such byte yet.
size_t answerBegin(const Bytes& frame, const uint8_t* input, size_t size, size_t from) {
  bool addressed = frame.size() > kCheckBytes && frame[0] != 0;
  if (!addressed) return from;
  return static_cast<size_t>(std::find(input + from, input + size, frame[0]) - input);
}

}  // namespace

AnswerProgress judgeAnswer(const uint8_t* data, size_t size) {
  // The CRC over a whole frame, its own check bytes included, is 0.
  bool checks = size >= 4 && crc16Of(data, size) == 0;
  size_t length = fixedLength(data, size);
  if (length != 0 && size < length) return AnswerProgress::kStillArriving;
  if (!checks) return AnswerProgress::kStillArriving;
  return size == length ? AnswerProgress::kComplete : AnswerProgress::kChecked;
}

bool answerMayRepeatRequest(const uint8_t* frame, size_t size) {
  if (size < 2) return false;
  uint8_t function = frame[1];
  return function == kWriteSingleCoil || function == kWriteSingleRegister ||
         function == kDiagnostics || function == kWriteFileRecord || function == kMaskWriteRegister;
}

EchoMatch matchEcho(const uint8_t* frame, size_t frameSize, const uint8_t* input, size_t size) {
  size_t compared = std::min(frameSize, size);
  if (compared > 0 && std::memcmp(frame, input, compared) != 0) return EchoMatch::kNone;
  return size >= frameSize ? EchoMatch::kWhole : EchoMatch::kSoFar;
}

std::chrono::microseconds quietGapFor(AnswerProgress progress, const LineFraming& framing) {
  using std::chrono::microseconds;
  microseconds frameGap =
      std::max(microseconds(characterTime(framing).count() * 7 / 2), microseconds(1750));
  if (progress == AnswerProgress::kChecked) return frameGap;
  return std::max(frameGap, microseconds(50000));
}

AnswerStep stepAnswer(const Bytes& frame, const uint8_t* input, size_t size,
                      const LineFraming& framing) {
  size_t start = answerBegin(frame, input, size, 0);
  EchoMatch echo = answerMayRepeatRequest(frame.data(), frame.size())
                       ? EchoMatch::kNone
                       : matchEcho(frame.data(), frame.size(), input + start, size - start);
  if (echo == EchoMatch::kWhole) {
    start = answerBegin(frame, input, size, start + frame.size());
    echo = EchoMatch::kNone;
  }
  if (start == size) return {AnswerWait::kFirstByte, start};
  AnswerProgress progress = judgeAnswer(input + start, size - start);
  if (progress == AnswerProgress::kComplete) {
    if (echo == EchoMatch::kNone) return {AnswerWait::kStop, start};
    // A whole answer that so far matches the start of the frame (answers of 15 and 16 repeat its
    // first six bytes) may yet grow into an echo: a frame gap of quiet decides.
    progress = AnswerProgress::kChecked;
  }
  return {AnswerWait::kQuietGap, start, quietGapFor(progress, framing)};
}
