// The USB serial chips usb_chip plays: what each presents to the host (ids and endpoints), how it
// answers the control requests its Linux driver sends, and the line it then runs, decoded from
// those requests as the chip would take them. Pure: no I/O, so the host's tests can drive it.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef enum {
  CHIP_CH340,         // 1a86:7523, version 0x31: divisor and line control registers
  CHIP_CH340_OLD,     // version 0x27: the driver never writes its line control; no break register
  CHIP_CP2102,        // 10c4:ea60, genuine: two-byte part number, event insertion on request
  CHIP_CP2102_CLONE,  // one-byte part number, so the driver leaves event insertion off
  CHIP_PL2303_TA,     // 067b:2303 at bcdDevice 3.00 with the HX status read: the TA type
} ChipKind;

typedef struct {
  const char* name;  // what --chip takes
  uint16_t vendor, product, bcdDevice;
  bool interruptIn;  // an interrupt IN endpoint beside the bulk pair
} ChipIdentity;

// The line the chip runs: bit/s, 5..8 data bits, 'N', 'O', 'E', 'M' or 'S', and stop bits in
// halves (2 is one, 3 one and a half, 4 two).
typedef struct {
  uint32_t speed;
  uint8_t dataBits;
  char parity;
  uint8_t stopHalves;
} ChipLine;

typedef struct {
  ChipKind kind;
  ChipLine line;
  uint8_t registers[256];  // ch341 and pl2303 registers as written
  uint8_t flow[16];        // cp210x flow control block as written
  bool enabled;            // cp210x interface enable
  uint8_t eventEscape;     // cp210x event insertion: the escape byte, 0 when off
  uint8_t lineRequest[7];  // pl2303 line request as written
} Chip;

// One control request, as the host sent it.
typedef struct {
  uint8_t requestType, request;
  uint16_t value, index, length;
} ChipSetup;

// The kind --chip NAME names; false for no such chip.
bool chipKindNamed(const char* name, ChipKind* kind);
const ChipIdentity* chipIdentity(ChipKind kind);

// A chip as it comes up: 9600 8N1.
void chipInit(Chip* chip, ChipKind kind);

// Answers one control request. For an IN request, writes up to setup->length bytes of the answer
// into `answer` and returns their count; for an OUT request, takes its data stage `data`
// (setup->length bytes) and returns 0. -1 stalls: the chip does not take that request.
int chipControl(Chip* chip, const ChipSetup* setup, const uint8_t* data, uint8_t* answer);

// Bytes from the line to the host as the chip sends them: a cp210x in event insertion mode sends
// its escape byte as the escape byte and 0. Writes at most 2 * size bytes to `out`; their count.
size_t chipToHost(const Chip* chip, const uint8_t* bytes, size_t size, uint8_t* out);

// "9600 8 N 1", "115200 7 E 1.5": the line as usb_chip logs it.
void chipLineText(const ChipLine* line, char* text, size_t size);
