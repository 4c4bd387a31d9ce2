/*
 * Folds each byte into the low half of the running CRC through MbTable, so no bytes give 0xFFFF,
 * and appends the result to a frame.
 */
#include "modbus/crc_modbus.h"

uint16_t crc16Of(const uint8_t* data, size_t size) {
  uint16_t crc16 = 0xFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc16 = static_cast<uint16_t>((crc16 >> 8) ^ MbTable[(data[i] ^ crc16) & 0xFF]);
  }
  return crc16;
}

Bytes CheckSum(const Bytes& data) {
  uint16_t crc16 = crc16Of(data.data(), data.size());
  // The CRC goes low byte first.
  Bytes checkBytes{static_cast<uint8_t>(crc16 & 0xFF), static_cast<uint8_t>(crc16 >> 8)};
  return BytesCombine(data, checkBytes);
}
