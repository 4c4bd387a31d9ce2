// Modbus RTU frames as the tests write them, with bytes held in strings. The CRC is computed here
// bit by bit, apart from the tool's own table, so that the tool under test is never its own
// oracle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// CRC-16/MODBUS: start 0xFFFF, reflected polynomial 0xA001, no final XOR.
uint16_t crc16Modbus(std::string_view bytes);

// The bytes of the frame whose body is written in `hex`: the body and its CRC, low byte first.
std::string frameOf(const std::string& hex);
// True when `frame` (at least unit, function and CRC) ends in the CRC of the rest.
bool crcChecks(const std::string& frame);

// Bytes as written in hex text ("0103" -> "\x01\x03"), and back in lower case.
std::string bytesFromHex(const std::string& hex);
std::string hexFromBytes(const std::string& bytes);
