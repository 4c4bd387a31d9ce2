// The Modbus RTU device usb_chip serves on its adapter's far side, with the tables of the stage's
// simulated device: four tables (coils, discrete inputs, holding and input registers) of
// kTableSize entries, all zero unless set. It answers reads (function codes 1 to 4) for its own
// unit, an exception for any other code or for addresses outside the tables, and nothing for
// another unit, a broadcast or a frame whose CRC does not check. Pure: no I/O.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

enum { kTableSize = 100, kMaxFrame = 256 };

typedef enum { TABLE_COILS, TABLE_DISCRETE, TABLE_HOLDING, TABLE_INPUT, TABLE_COUNT } TableKind;

typedef struct {
  uint8_t unit;
  uint16_t tables[TABLE_COUNT][kTableSize];
} ModbusDevice;

// Sets entries from "ADDR=VALUE[,ADDR=VALUE...]" (decimal or 0x-prefixed); false on a bad list.
bool setTableEntries(ModbusDevice* device, TableKind table, const char* list);

// How many bytes the request beginning with `bytes` (size of them so far) takes in all, CRC
// included; 0 while too few have come to tell. Requests with a byte count (codes 15 and 16) tell
// it in their seventh byte; every other code is taken as eight bytes.
size_t requestLength(const uint8_t* bytes, size_t size);

// The answer to one whole request, CRC included, written to `answer` (kMaxFrame bytes); its
// length, or 0 for no answer.
size_t answerRequest(const ModbusDevice* device, const uint8_t* request, size_t size,
                     uint8_t* answer);

// An answer played in the device's place, for the cases that time an echoing adapter: the echo
// of each whole request at once (or none), then `reply` `afterMs` after the request came.
typedef struct {
  bool echo;
  unsigned afterMs;
  uint8_t reply[kMaxFrame];
  size_t replySize;
} PlayedAnswer;

// Reads a played answer from its text, "echo,AFTER_MS,HEX" or "no-echo,AFTER_MS,HEX" (HEX the
// reply's bytes, its CRC included, 1 to kMaxFrame of them); false for any other text.
bool parsePlayedAnswer(const char* text, PlayedAnswer* played);
