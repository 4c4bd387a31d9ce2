// The USB serial chips usb_chip plays: what each presents to the host (ids and endpoints), how it
// answers the control requests its Linux driver sends, the line it then runs, decoded from those
// requests as the chip would take them, and how it holds the bytes it receives from that line
// until a USB packet carries them to the host. Pure: no I/O and no clock (times are given in
// microseconds on any monotonic clock), so the host's tests can drive it.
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
  CHIP_FT232R,        // 0403:6001 at bcdDevice 6.00: a latency timer, and status bytes heading
                      // each packet
} ChipKind;

typedef struct {
  const char* name;  // what --chip takes
  uint16_t vendor, product, bcdDevice;
  bool interruptIn;     // an interrupt IN endpoint beside the bulk pair
  uint16_t packetSize;  // the bulk endpoints' largest packet at full speed, the chip's own
} ChipIdentity;

// The line the chip runs: bit/s, 5..8 data bits, 'N', 'O', 'E', 'M' or 'S', and stop bits in
// halves (2 is one, 3 one and a half, 4 two).
typedef struct {
  uint32_t speed;
  uint8_t dataBits;
  char parity;
  uint8_t stopHalves;
} ChipLine;

enum {
  kChipHoldCapacity = 4096,  // bytes held toward the host; more are lost, as on an overrun
  kChipMaxPacket = 64,       // the largest packet of any chip here
};

// A byte the chip has from its line, or has put in itself (a cp210x's event escape).
typedef struct {
  int64_t atUs;  // when the chip has it: when its last bit is in
  uint8_t byte;
  bool inserted;  // put in by the chip, not from the line
} ChipHeldByte;

// What the chip holds toward the host, oldest first, and when it sends the next packet.
// An FT232R sends a packet each time its latency timer runs out (a status-only one when it
// holds nothing), or as soon as it holds 62 data bytes, and the timer starts again with each
// packet. The other chips send what they hold once their line has been quiet for `holdUs` (no
// byte has come for that long), or as soon as a packet of their size is full.
typedef struct {
  ChipHeldByte bytes[kChipHoldCapacity];
  size_t first, count;
  int64_t holdUs;        // the latency timer's period, or the quiet that sends what is held
  int64_t lastPacketUs;  // an FT232R: when its latency timer last started
} ChipHold;

typedef struct {
  ChipKind kind;
  ChipLine line;
  ChipHold hold;
  uint8_t registers[256];  // ch341 and pl2303 registers as written
  uint8_t flow[16];        // cp210x flow control block as written
  bool enabled;            // cp210x interface enable
  uint8_t eventEscape;     // cp210x event insertion: the escape byte, 0 when off
  uint8_t lineRequest[7];  // pl2303 line request as written
  uint8_t latencyMs;       // FT232R latency timer, as last set (16 at power-up)
  unsigned latencySets;    // how many times the host has set it
} Chip;

// One control request, as the host sent it.
typedef struct {
  uint8_t requestType, request;
  uint16_t value, index, length;
} ChipSetup;

// The kind --chip NAME names; false for no such chip.
bool chipKindNamed(const char* name, ChipKind* kind);
const ChipIdentity* chipIdentity(ChipKind kind);

// A chip as it comes up: 9600 8N1, holding nothing; an FT232R's latency timer at 16 ms, its
// period starting at time 0; the other chips hand over what they receive at once until
// chipSetHoldMs.
void chipInit(Chip* chip, ChipKind kind);

// How long the line must be quiet before a chip without a latency timer sends what it holds;
// false for an FT232R, whose host sets its latency timer.
bool chipSetHoldMs(Chip* chip, unsigned ms);

// Answers one control request. For an IN request, writes up to setup->length bytes of the answer
// into `answer` and returns their count; for an OUT request, takes its data stage `data`
// (setup->length bytes) and returns 0. -1 stalls: the chip does not take that request. A reset
// or a purge of the receive buffer drops what the chip holds toward the host.
int chipControl(Chip* chip, const ChipSetup* setup, const uint8_t* data, uint8_t* answer);

// Bytes from the line to the host as the chip sends them: a cp210x in event insertion mode sends
// its escape byte as the escape byte and 0. Writes at most 2 * size bytes to `out`; their count.
size_t chipToHost(const Chip* chip, const uint8_t* bytes, size_t size, uint8_t* out);

// "9600 8 N 1", "115200 7 E 1.5": the line as usb_chip logs it.
void chipLineText(const ChipLine* line, char* text, size_t size);

// How long `characters` characters take on the line (start bit, data, parity, stop bits), in
// microseconds, rounded down.
int64_t chipLineUs(const ChipLine* line, size_t characters);

// A byte from the line, which the chip has at `atUs` (no sooner than those before it): held, as
// chipToHost sends it, until a packet carries it. False when the hold was full and it was lost.
bool chipReceive(Chip* chip, uint8_t byte, int64_t atUs);

// When the chip sends its next packet: INT64_MAX while nothing is due (a chip without a latency
// timer holding nothing).
int64_t chipPacketDue(const Chip* chip);

// The packet the chip sends at `nowUs`, which is no sooner than chipPacketDue: an FT232R's two
// status bytes (modem, line) and up to 62 data bytes; another chip's data bytes, up to its packet
// size. Writes it to `packet` (kChipMaxPacket bytes) and returns its size, and in `lineBytes` how
// many of its data bytes came from the line; 0 while no packet is due.
size_t chipTakePacket(Chip* chip, int64_t nowUs, uint8_t* packet, size_t* lineBytes);
