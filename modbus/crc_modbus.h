// The Modbus RTU frame check: CRC-16/MODBUS (reflected polynomial 0xA001, start 0xFFFF, no final
// XOR), sent low byte first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "util/bytes.h"

// MbTable[i] is the CRC of the single byte i: start from i and shift right eight times, XOR-ing in
// 0xA001 whenever the bit shifted out is 1.
constexpr std::array<uint16_t, 256> makeMbTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit)
      c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
    table[i] = c;
  }
  return table;
}

// Built by the compiler, so it sits in the binary as initialised data.
inline constexpr std::array<uint16_t, 256> MbTable = makeMbTable();

// The CRC-16/MODBUS of `size` bytes at `data`.
uint16_t crc16Of(const uint8_t* data, size_t size);

// Joins the sequences in the order given, with nothing between them.
template <typename... Sequences>
Bytes BytesCombine(const Sequences&... pBytes) {
  Bytes combined;
  combined.reserve((size_t{0} + ... + pBytes.size()));
  (combined.insert(combined.end(), pBytes.begin(), pBytes.end()), ...);
  return combined;
}

// `data` followed by its two check bytes, low byte first; `data` is left unchanged.
Bytes CheckSum(const Bytes& data);
