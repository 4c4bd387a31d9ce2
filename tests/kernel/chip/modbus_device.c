/*
 * Turns one Modbus RTU request into its answer from the device's tables, and parses the texts that
 * fill those tables or script a reply. A caller gathers bytes until they reach the length
 * requestLength gives, then passes the frame to answerRequest. Answers and exceptions both end in
 * withCrc.
 */
#include "modbus_device.h"

#include <stdlib.h>
#include <string.h>

static uint16_t crc16(const uint8_t* bytes, size_t size) {
  uint16_t crc = 0xffff;
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = crc & 1 ? (crc >> 1) ^ 0xa001 : crc >> 1;
  }
  return crc;
}

// Appends the CRC low byte first, so the frame's buffer needs room for two bytes beyond size.
static size_t withCrc(uint8_t* frame, size_t size) {
  uint16_t crc = crc16(frame, size);
  frame[size] = crc & 0xff;
  frame[size + 1] = crc >> 8;
  return size + 2;
}

// Entries before a bad one stay set when this returns false; an empty list is good and changes
// nothing.
bool setTableEntries(ModbusDevice* device, TableKind table, const char* list) {
  const char* at = list;
  while (*at) {
    char* end;
    unsigned long address = strtoul(at, &end, 0);
    if (end == at || *end != '=' || address >= kTableSize) return false;
    at = end + 1;
    unsigned long value = strtoul(at, &end, 0);
    bool bit = table == TABLE_COILS || table == TABLE_DISCRETE;
    if (end == at || value > (bit ? 1ul : 0xfffful) || (*end && *end != ',')) return false;
    device->tables[table][address] = (uint16_t)value;
    at = *end ? end + 1 : end;
  }
  return true;
}

size_t requestLength(const uint8_t* bytes, size_t size) {
  if (size < 2) return 0;
  // Nine is the seven bytes up to and including the byte count, plus two of CRC: a byte count of 4
  // gives 13.
  if (bytes[1] == 15 || bytes[1] == 16) return size < 7 ? 0 : 9u + bytes[6];
  return 8;
}

static size_t exception(const uint8_t* request, uint8_t code, uint8_t* answer) {
  answer[0] = request[0];
  answer[1] = request[1] | 0x80;
  answer[2] = code;
  return withCrc(answer, 3);
}

size_t answerRequest(const ModbusDevice* device, const uint8_t* request, size_t size,
                     uint8_t* answer) {
  if (size < 4 || crc16(request, size - 2) != (request[size - 2] | request[size - 1] << 8)) {
    return 0;
  }
  if (request[0] != device->unit) return 0;  // another unit's, or a broadcast
  uint8_t function = request[1];
  if (function < 1 || function > 4 || size != 8) return exception(request, 1, answer);
  unsigned first = request[2] << 8 | request[3], count = request[4] << 8 | request[5];
  bool bits = function <= 2;
  if (count < 1 || count > (bits ? 2000u : 125u)) return exception(request, 3, answer);
  // Both fields are 16-bit, so the sum cannot wrap: address 99 with a count of 1 passes, with 2 it
  // gets exception 2.
  if (first + count > kTableSize) return exception(request, 2, answer);
  static const TableKind kTableOf[] = {0, TABLE_COILS, TABLE_DISCRETE, TABLE_HOLDING, TABLE_INPUT};
  const uint16_t* table = device->tables[kTableOf[function]];
  answer[0] = request[0];
  answer[1] = function;
  size_t size_out = 3;
  if (bits) {
    answer[2] = (uint8_t)((count + 7) / 8);
    // Bits are ORed in below, so the bytes must start at zero. Ten coils take (10 + 7) / 8 = 2
    // bytes, the tenth being bit 1 of the second.
    for (unsigned i = 0; i < answer[2]; ++i) answer[3 + i] = 0;
    for (unsigned i = 0; i < count; ++i) {
      if (table[first + i]) answer[3 + i / 8] |= (uint8_t)(1u << (i % 8));
    }
    size_out += answer[2];
  } else {
    answer[2] = (uint8_t)(2 * count);
    for (unsigned i = 0; i < count; ++i) {
      answer[3 + 2 * i] = table[first + i] >> 8;
      answer[4 + 2 * i] = table[first + i] & 0xff;
    }
    size_out += answer[2];
  }
  return withCrc(answer, size_out);
}

static int hexDigit(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

bool parsePlayedAnswer(const char* text, PlayedAnswer* played) {
  const char* at;
  if (strncmp(text, "echo,", 5) == 0) {
    played->echo = true;
    at = text + 5;
  } else if (strncmp(text, "no-echo,", 8) == 0) {
    played->echo = false;
    at = text + 8;
  } else {
    return false;
  }
  char* end;
  unsigned long afterMs = strtoul(at, &end, 10);
  if (end == at || *end != ',' || afterMs > 60000) return false;
  played->afterMs = (unsigned)afterMs;
  played->replySize = 0;
  for (at = end + 1; *at && *at != '\n'; at += 2) {
    // The second digit is read only after a valid first, so a lone last digit meets the terminator
    // here and fails instead of being stepped over.
    int high = hexDigit(at[0]), low = high < 0 ? -1 : hexDigit(at[1]);
    if (low < 0 || played->replySize == kMaxFrame) return false;
    played->reply[played->replySize++] = (uint8_t)(high << 4 | low);
  }
  return played->replySize > 0;
}
