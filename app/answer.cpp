#include "app/answer.h"

#include <algorithm>

#include "app/crc_modbus.h"

namespace {

// 0 when the function code fixes no length, or the bytes so far do not yet tell it.
size_t fixedLength(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t function = data[1];
  if (function & 0x80) return 5;
  switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 23:
      return size >= 3 ? 5 + size_t{data[2]} : 0;
    case 5:
    case 6:
    case 15:
    case 16:
      return 8;
    default:
      return 0;
  }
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

std::chrono::microseconds quietGapFor(AnswerProgress progress, const LineFraming& framing) {
  using std::chrono::microseconds;
  microseconds frameGap =
      std::max(microseconds(characterTime(framing).count() * 7 / 2), microseconds(1750));
  if (progress == AnswerProgress::kChecked) return frameGap;
  return std::max(frameGap, microseconds(50000));
}
