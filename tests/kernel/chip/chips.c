#include "chips.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

enum {
  kDirIn = 0x80,
  kVendorDevice = 0x40,     // vendor request to the device
  kVendorInterface = 0x41,  // vendor request to the interface (cp210x)
  kClassInterface = 0x21,   // class request to the interface (pl2303's line requests)
};

static const ChipIdentity kIdentities[] = {
    [CHIP_CH340] = {"ch340", 0x1a86, 0x7523, 0x0264, true, 32},
    [CHIP_CH340_OLD] = {"ch340-27", 0x1a86, 0x7523, 0x0254, true, 32},
    [CHIP_CP2102] = {"cp2102", 0x10c4, 0xea60, 0x0100, false, 64},
    [CHIP_CP2102_CLONE] = {"cp2102-clone", 0x10c4, 0xea60, 0x0100, false, 64},
    [CHIP_PL2303_TA] = {"pl2303", 0x067b, 0x2303, 0x0300, true, 64},
    // bcdDevice 6.00 is what ftdi_sio takes for an FT232R (ftdi_determine_type).
    [CHIP_FT232R] = {"ft232r", 0x0403, 0x6001, 0x0600, false, 64},
};

bool chipKindNamed(const char* name, ChipKind* kind) {
  for (size_t i = 0; i < sizeof kIdentities / sizeof kIdentities[0]; ++i) {
    if (strcmp(kIdentities[i].name, name) == 0) {
      *kind = (ChipKind)i;
      return true;
    }
  }
  return false;
}

const ChipIdentity* chipIdentity(ChipKind kind) { return &kIdentities[kind]; }

static uint32_t le32(const uint8_t* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | (uint32_t)bytes[3] << 24;
}

static int answerBytes(const uint8_t* bytes, size_t size, const ChipSetup* setup, uint8_t* answer) {
  if (size > setup->length) size = setup->length;
  memcpy(answer, bytes, size);
  return (int)size;
}

/* ch341: registers written in pairs, the speed from a 48 MHz clock through a prescaler and a
 * divisor, the framing from the line control register. */

enum {
  kCh341ReadVersion = 0x5f,
  kCh341WriteRegister = 0x9a,
  kCh341ReadRegister = 0x95,
  kCh341SerialInit = 0xa1,
  kCh341ModemControl = 0xa4,
  kCh341Break = 0x05,
  kCh341ModemStatus = 0x06,
  kCh341Prescaler = 0x12,
  kCh341Divisor = 0x13,
  kCh341LineControl = 0x18,
};

static void ch341Decode(Chip* chip) {
  unsigned prescaler = chip->registers[kCh341Prescaler];
  unsigned ps = prescaler & 3, fact = (prescaler >> 2) & 1;
  unsigned divisor = 256 - chip->registers[kCh341Divisor];  // a register of 0 divides by 256
  unsigned clockDivider = 1u << (12 - 3 * ps - fact);
  chip->line.speed = (uint32_t)(48000000.0 / (clockDivider * divisor) + 0.5);
  if (chip->kind == CHIP_CH340_OLD) return;  // its line control lives elsewhere: it stays 8N1
  uint8_t lcr = chip->registers[kCh341LineControl];
  chip->line.dataBits = 5 + (lcr & 3);
  if (!(lcr & 0x08)) {
    chip->line.parity = 'N';
  } else if (lcr & 0x20) {
    chip->line.parity = lcr & 0x10 ? 'S' : 'M';
  } else {
    chip->line.parity = lcr & 0x10 ? 'E' : 'O';
  }
  chip->line.stopHalves = lcr & 0x04 ? 4 : 2;
}

static int ch341Control(Chip* chip, const ChipSetup* setup, uint8_t* answer) {
  uint8_t first = setup->value & 0xff, second = setup->value >> 8;
  if (setup->requestType == (kDirIn | kVendorDevice)) {
    if (setup->request == kCh341ReadVersion) {
      const uint8_t version[2] = {chip->kind == CHIP_CH340_OLD ? 0x27 : 0x31, 0};
      return answerBytes(version, 2, setup, answer);
    }
    if (setup->request == kCh341ReadRegister) {
      // The parts with the limited prescaler have no break register, and say so by stalling.
      if (chip->kind == CHIP_CH340_OLD && first == kCh341Break) return -1;
      const uint8_t pair[2] = {chip->registers[first], chip->registers[second]};
      return answerBytes(pair, 2, setup, answer);
    }
    return -1;
  }
  if (setup->requestType != kVendorDevice) return -1;
  switch (setup->request) {
    case kCh341WriteRegister:
      chip->registers[first] = setup->index & 0xff;
      chip->registers[second] = setup->index >> 8;
      ch341Decode(chip);
      return 0;
    case kCh341SerialInit:
    case kCh341ModemControl:
      return 0;
    default:
      return -1;
  }
}

/* cp210x: the speed as a 32-bit rate, the framing as a 16-bit line control word. */

enum {
  kCp210xEnable = 0x00,
  kCp210xSetLineControl = 0x03,
  kCp210xGetLineControl = 0x04,
  kCp210xSetBreak = 0x05,
  kCp210xSetModemHandshake = 0x07,
  kCp210xGetModemStatus = 0x08,
  kCp210xSetXon = 0x09,
  kCp210xSetXoff = 0x0a,
  kCp210xGetCommStatus = 0x10,
  kCp210xPurge = 0x12,
  kCp210xSetFlow = 0x13,
  kCp210xGetFlow = 0x14,
  kCp210xEmbedEvents = 0x15,
  kCp210xSetChars = 0x19,
  kCp210xGetBaudRate = 0x1d,
  kCp210xSetBaudRate = 0x1e,
  kCp210xVendorSpecific = 0xff,
  kCp210xPartNumber = 0x370b,
  kCp2102 = 0x02,
};

static uint16_t cp210xLineControl(const ChipLine* line) {
  const char* parities = "NOEMS";
  uint16_t parity = (uint16_t)(strchr(parities, line->parity) - parities);
  return (uint16_t)(line->dataBits << 8 | parity << 4 | (line->stopHalves - 2));
}

static int cp210xControl(Chip* chip, const ChipSetup* setup, const uint8_t* data, uint8_t* answer) {
  if (setup->requestType == (kDirIn | kVendorDevice)) {
    if (setup->request != kCp210xVendorSpecific || setup->value != kCp210xPartNumber) return -1;
    // Asked two bytes, a genuine part sends two; the clones send the part number alone.
    const uint8_t part[2] = {kCp2102, 0};
    return answerBytes(part, chip->kind == CHIP_CP2102_CLONE ? 1 : 2, setup, answer);
  }
  if (setup->requestType == (kDirIn | kVendorInterface)) {
    switch (setup->request) {
      case kCp210xGetLineControl: {
        uint16_t word = cp210xLineControl(&chip->line);
        const uint8_t bytes[2] = {word & 0xff, word >> 8};
        return answerBytes(bytes, 2, setup, answer);
      }
      case kCp210xGetBaudRate: {
        uint32_t speed = chip->line.speed;
        const uint8_t bytes[4] = {speed & 0xff, speed >> 8 & 0xff, speed >> 16 & 0xff, speed >> 24};
        return answerBytes(bytes, 4, setup, answer);
      }
      case kCp210xGetModemStatus: {
        // CTS, DSR and DCD on, as on an adapter whose transceiver leaves them unwired.
        const uint8_t status = 0xb0;
        return answerBytes(&status, 1, setup, answer);
      }
      case kCp210xGetCommStatus: {
        const uint8_t empty[19] = {0};  // no errors, nothing queued either way
        return answerBytes(empty, sizeof empty, setup, answer);
      }
      case kCp210xGetFlow:
        return answerBytes(chip->flow, sizeof chip->flow, setup, answer);
      default:
        return -1;
    }
  }
  if (setup->requestType != kVendorInterface) return -1;
  switch (setup->request) {
    case kCp210xEnable:
      chip->enabled = setup->value & 1;
      if (!chip->enabled) chip->eventEscape = 0;  // disabling ends event insertion
      return 0;
    case kCp210xSetBaudRate:
      if (setup->length != 4) return -1;
      chip->line.speed = le32(data);
      return 0;
    case kCp210xSetLineControl: {
      unsigned bits = setup->value >> 8 & 0xf, parity = setup->value >> 4 & 0xf,
               stop = setup->value & 0xf;
      if (bits < 5 || bits > 8 || parity > 4 || stop > 2) return -1;
      chip->line.dataBits = (uint8_t)bits;
      chip->line.parity = "NOEMS"[parity];
      chip->line.stopHalves = (uint8_t)(stop + 2);
      return 0;
    }
    case kCp210xSetFlow:
      if (setup->length != sizeof chip->flow) return -1;
      memcpy(chip->flow, data, sizeof chip->flow);
      return 0;
    case kCp210xEmbedEvents:
      // The clones take the request and never insert events.
      if (chip->kind == CHIP_CP2102) chip->eventEscape = setup->value & 0xff;
      return 0;
    case kCp210xSetBreak:
    case kCp210xSetModemHandshake:
    case kCp210xSetXon:
    case kCp210xSetXoff:
    case kCp210xPurge:
    case kCp210xSetChars:
      return 0;
    default:
      return -1;
  }
}

/* pl2303: a seven-byte line request (rate, stop bits, parity, data bits) and vendor registers. */

enum {
  kPl2303Vendor = 0x01,  // read or write a register
  kPl2303SetLine = 0x20,
  kPl2303GetLine = 0x21,
  kPl2303SetControl = 0x22,
  kPl2303Break = 0x23,
};

static void pl2303Decode(Chip* chip) {
  const uint8_t* request = chip->lineRequest;
  if (request[3] & 0x80) {
    // The TA's divisor: 12 MHz * 32 / (mantissa * 2^exponent), an 11-bit mantissa and the
    // exponent's low bit apart from its others.
    unsigned mantissa = request[0] | (request[1] & 0x07) << 8;
    unsigned exponent = (request[1] & 0xe0) >> 4 | (request[2] & 1);
    if (mantissa == 0) mantissa = 1;
    chip->line.speed = (uint32_t)(384000000.0 / mantissa / (1u << exponent) + 0.5);
  } else {
    chip->line.speed = le32(request);
  }
  chip->line.stopHalves = request[4] == 1 ? 3 : request[4] == 2 ? 4 : 2;
  chip->line.parity = request[5] <= 4 ? "NOEMS"[request[5]] : 'N';
  chip->line.dataBits = request[6];
}

static int pl2303Control(Chip* chip, const ChipSetup* setup, const uint8_t* data, uint8_t* answer) {
  if (setup->requestType == (kDirIn | kVendorDevice) && setup->request == kPl2303Vendor) {
    // Reads name the register with its top bit set (0x8484 reads what 0x0404 wrote); the
    // driver asks 0x8080 to tell a TA from the newer parts, which stall it.
    return answerBytes(&chip->registers[setup->value & 0x7f], 1, setup, answer);
  }
  if (setup->requestType == kVendorDevice && setup->request == kPl2303Vendor) {
    chip->registers[setup->value & 0x7f] = setup->index & 0xff;
    return 0;
  }
  if (setup->requestType == (kDirIn | kClassInterface) && setup->request == kPl2303GetLine) {
    return answerBytes(chip->lineRequest, sizeof chip->lineRequest, setup, answer);
  }
  if (setup->requestType != kClassInterface) return -1;
  switch (setup->request) {
    case kPl2303SetLine:
      if (setup->length != sizeof chip->lineRequest) return -1;
      memcpy(chip->lineRequest, data, sizeof chip->lineRequest);
      pl2303Decode(chip);
      return 0;
    case kPl2303SetControl:
    case kPl2303Break:
      return 0;
    default:
      return -1;
  }
}

/* FT232R: vendor requests to the device, the speed as a divisor of its 3 MHz clock in eighths,
 * the framing as one 16-bit value, and a latency timer. */

enum {
  kFtdiReset = 0x00,
  kFtdiModemControl = 0x01,
  kFtdiSetFlow = 0x02,
  kFtdiSetBaudRate = 0x03,
  kFtdiSetData = 0x04,
  kFtdiGetModemStatus = 0x05,
  kFtdiSetEventChar = 0x06,
  kFtdiSetErrorChar = 0x07,
  kFtdiSetLatency = 0x09,
  kFtdiGetLatency = 0x0a,
  kFtdiReadEeprom = 0x90,
  kFtdiResetAll = 0,  // reset's values: the whole port, or one buffer
  kFtdiPurgeReceive = 1,
  kFtdiPurgeTransmit = 2,
  kFtdiLatencyAtPowerUp = 16,
  kFtdiPacketData = 62,  // a 64-byte packet less its two status bytes
  kFtdiEepromWords = 64,
  kFtdiCbusWord = 0x0a,  // CBUS0..3, a nibble each; CBUS4 in the low nibble of the next
  kFt232rClock = 3000000,
};

// Modem status: bit 0 is always set, CTS, DSR, RI and DCD (bits 4 to 7) off, as the chip's
// pulled-up inputs read with nothing wired to them. Line status: the transmitter empty (THRE and
// TEMT), no errors.
static const uint8_t kFtdiStatus[2] = {0x01, 0x60};

// The three bits of a divisor's fraction (bits 15 and 14 of the value, bit 0 of the index), in
// eighths: 0, 1/2, 1/4, 1/8, 3/8, 5/8, 3/4, 7/8 (FTDI's AN232B-05).
static const uint8_t kFtdiEighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};

static void ftdiDecodeBaud(Chip* chip, uint16_t value, uint16_t index) {
  unsigned whole = value & 0x3fff, fraction = kFtdiEighths[value >> 14 | (index & 1) << 2];
  uint32_t eighths = whole * 8 + fraction;
  // The two smallest divisors have codes of their own: 0 divides by 1, and 1 by 1.5. (Between 1
  // and 2 FTDI documents no other; the rule is carried on there.)
  if (value == 0 && !(index & 1)) eighths = 8;
  if (value == 1 && !(index & 1)) eighths = 12;
  chip->line.speed = (uint32_t)((8ull * kFt232rClock + eighths / 2) / eighths);
}

static bool ftdiDecodeData(Chip* chip, uint16_t value) {
  unsigned bits = value & 0xff, parity = value >> 8 & 7, stop = value >> 11 & 3;
  if (parity > 4 || stop > 2) return false;
  // The chip runs 7 or 8 data bits; asked another size (ftdi_sio's CS5, which sends 0), it
  // runs 8.
  chip->line.dataBits = bits == 7 ? 7 : 8;
  chip->line.parity = "NOEMS"[parity];
  chip->line.stopHalves = (uint8_t)(stop + 2);
  return true;
}

// The EEPROM as FTDI programs it, in the words the driver reads: the CBUS pins keep their
// default functions (CBUS0 TXLED#, CBUS1 RXLED#, CBUS2 TXDEN, CBUS3 PWREN#, CBUS4 SLEEP#), none of
// them a GPIO. The words nobody reads here are blank.
static uint16_t ftdiEepromWord(unsigned address) {
  switch (address % kFtdiEepromWords) {
    case kFtdiCbusWord:
      return 0x1023;
    case kFtdiCbusWord + 1:
      return 0x0005;
    default:
      return 0xffff;
  }
}

static void holdClear(ChipHold* hold) {
  hold->first = 0;
  hold->count = 0;
}

static int ftdiControl(Chip* chip, const ChipSetup* setup, uint8_t* answer) {
  if (setup->requestType == (kDirIn | kVendorDevice)) {
    switch (setup->request) {
      case kFtdiGetModemStatus:
        return answerBytes(kFtdiStatus, sizeof kFtdiStatus, setup, answer);
      case kFtdiGetLatency:
        return answerBytes(&chip->latencyMs, 1, setup, answer);
      case kFtdiReadEeprom: {
        uint16_t word = ftdiEepromWord(setup->index);
        const uint8_t bytes[2] = {word & 0xff, word >> 8};
        return answerBytes(bytes, 2, setup, answer);
      }
      default:
        return -1;
    }
  }
  if (setup->requestType != kVendorDevice) return -1;
  switch (setup->request) {
    case kFtdiReset:
      // Nothing is held toward the line (the device takes each byte at once), so a purge of
      // what the chip transmits has nothing to drop.
      if (setup->value == kFtdiResetAll || setup->value == kFtdiPurgeReceive) {
        holdClear(&chip->hold);
        return 0;
      }
      return setup->value == kFtdiPurgeTransmit ? 0 : -1;
    case kFtdiSetBaudRate:
      ftdiDecodeBaud(chip, setup->value, setup->index);
      return 0;
    case kFtdiSetData:
      // Bit 14 is the break, which leaves the line's settings as they are.
      return ftdiDecodeData(chip, setup->value & ~(1u << 14)) ? 0 : -1;
    case kFtdiSetLatency:
      // 1 to 255 ms; a 0 runs as 1.
      chip->latencyMs = setup->value & 0xff;
      chip->hold.holdUs = 1000 * (int64_t)(chip->latencyMs ? chip->latencyMs : 1);
      ++chip->latencySets;
      return 0;
    case kFtdiModemControl:
    case kFtdiSetFlow:
    case kFtdiSetEventChar:
    case kFtdiSetErrorChar:
      return 0;
    default:
      return -1;
  }
}

void chipInit(Chip* chip, ChipKind kind) {
  memset(chip, 0, sizeof *chip);
  chip->kind = kind;
  chip->line = (ChipLine){9600, 8, 'N', 2};
  // ch341: the driver's 9600 bit/s, 9615 as the chip runs it (prescaler 2, divisor
  // 256 - 0xb2 = 78), 8N1, receiver and transmitter on; modem status with CTS, DSR and DCD on (the
  // chip sends them inverted).
  chip->registers[kCh341Prescaler] = 0x82;
  chip->registers[kCh341Divisor] = 0xb2;
  chip->registers[kCh341LineControl] = 0xc3;
  chip->registers[kCh341ModemStatus] = 0xf4;
  chip->registers[kCh341ModemStatus + 1] = 0xee;
  if (kind == CHIP_CH340 || kind == CHIP_CH340_OLD) ch341Decode(chip);
  const uint8_t pl2303Line[7] = {0x80, 0x25, 0, 0, 0, 0, 8};  // 9600 8N1
  memcpy(chip->lineRequest, pl2303Line, sizeof pl2303Line);
  // cp210x flow control as the chip powers up: DTR and RTS on, no handshake.
  const uint8_t flow[16] = {0x01, 0, 0, 0, 0x40, 0, 0, 0, 0x80, 0, 0, 0, 0x80, 0, 0, 0};
  memcpy(chip->flow, flow, sizeof flow);
  chip->latencyMs = kFtdiLatencyAtPowerUp;
  chip->hold.holdUs = kind == CHIP_FT232R ? 1000 * kFtdiLatencyAtPowerUp : 0;
}

bool chipSetHoldMs(Chip* chip, unsigned ms) {
  if (chip->kind == CHIP_FT232R) return false;
  chip->hold.holdUs = 1000 * (int64_t)ms;
  return true;
}

int chipControl(Chip* chip, const ChipSetup* setup, const uint8_t* data, uint8_t* answer) {
  switch (chip->kind) {
    case CHIP_CH340:
    case CHIP_CH340_OLD:
      return ch341Control(chip, setup, answer);
    case CHIP_CP2102:
    case CHIP_CP2102_CLONE:
      return cp210xControl(chip, setup, data, answer);
    case CHIP_PL2303_TA:
      return pl2303Control(chip, setup, data, answer);
    case CHIP_FT232R:
      return ftdiControl(chip, setup, answer);
  }
  return -1;
}

size_t chipToHost(const Chip* chip, const uint8_t* bytes, size_t size, uint8_t* out) {
  size_t count = 0;
  for (size_t i = 0; i < size; ++i) {
    out[count++] = bytes[i];
    if (chip->eventEscape && bytes[i] == chip->eventEscape) out[count++] = 0;
  }
  return count;
}

void chipLineText(const ChipLine* line, char* text, size_t size) {
  const char* stop = line->stopHalves == 3 ? "1.5" : line->stopHalves == 4 ? "2" : "1";
  snprintf(text, size, "%u %u %c %s", (unsigned)line->speed, (unsigned)line->dataBits, line->parity,
           stop);
}

int64_t chipLineUs(const ChipLine* line, size_t characters) {
  // In half bits, for one and a half stop bits.
  unsigned halfBits = 2 * (1 + line->dataBits + (line->parity != 'N')) + line->stopHalves;
  return (int64_t)((uint64_t)characters * halfBits * 500000 / (line->speed ? line->speed : 1));
}

// The place of the i-th byte held, oldest first.
static size_t heldIndex(const ChipHold* hold, size_t i) {
  return (hold->first + i) % kChipHoldCapacity;
}

// When the i-th byte held is in the chip.
static int64_t heldAt(const ChipHold* hold, size_t i) {
  return hold->bytes[heldIndex(hold, i)].atUs;
}

bool chipReceive(Chip* chip, uint8_t byte, int64_t atUs) {
  uint8_t sent[2];
  size_t size = chipToHost(chip, &byte, 1, sent);
  ChipHold* hold = &chip->hold;
  if (hold->count + size > kChipHoldCapacity) return false;
  for (size_t i = 0; i < size; ++i) {
    hold->bytes[heldIndex(hold, hold->count)] = (ChipHeldByte){atUs, sent[i], i > 0};
    ++hold->count;
  }
  return true;
}

static size_t packetData(const Chip* chip) {
  return chip->kind == CHIP_FT232R ? kFtdiPacketData : chipIdentity(chip->kind)->packetSize;
}

int64_t chipPacketDue(const Chip* chip) {
  const ChipHold* hold = &chip->hold;
  int64_t due = INT64_MAX;
  if (chip->kind == CHIP_FT232R) {
    due = hold->lastPacketUs + hold->holdUs;
  } else if (hold->count) {
    // Once the line has been quiet for the hold: after the first byte that no other follows
    // sooner. A hold that exceeds a character keeps a frame whole until its end.
    size_t last = 0;
    while (last + 1 < hold->count && heldAt(hold, last + 1) - heldAt(hold, last) < hold->holdUs) {
      ++last;
    }
    due = heldAt(hold, last) + hold->holdUs;
  }
  // A full packet goes once its last byte is in.
  size_t full = packetData(chip);
  if (hold->count >= full && hold->bytes[heldIndex(hold, full - 1)].atUs < due) {
    due = hold->bytes[heldIndex(hold, full - 1)].atUs;
  }
  return due;
}

size_t chipTakePacket(Chip* chip, int64_t nowUs, uint8_t* packet, size_t* lineBytes) {
  *lineBytes = 0;
  if (nowUs < chipPacketDue(chip)) return 0;
  ChipHold* hold = &chip->hold;
  size_t size = 0;
  if (chip->kind == CHIP_FT232R) {
    memcpy(packet, kFtdiStatus, sizeof kFtdiStatus);
    size = sizeof kFtdiStatus;
    hold->lastPacketUs = nowUs;
  }
  size_t room = packetData(chip), taken = 0;
  for (; taken < hold->count && taken < room; ++taken) {
    const ChipHeldByte* held = &hold->bytes[heldIndex(hold, taken)];
    if (held->atUs > nowUs) break;
    packet[size++] = held->byte;
    if (!held->inserted) ++*lineBytes;
  }
  hold->first = heldIndex(hold, taken);
  hold->count -= taken;
  return size;
}
