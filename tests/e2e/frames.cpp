/*
 * Converts between hex text and bytes, and checks a frame by building it again from its own body,
 * so one CRC routine serves both.
 */
#include "frames.h"

uint16_t crc16Modbus(std::string_view bytes) {
  uint16_t crc = 0xFFFF;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc =
          (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

std::string frameOf(const std::string& hex) {
  std::string frame = bytesFromHex(hex);
  uint16_t crc = crc16Modbus(frame);
  // For 010300000001 the CRC is 0x0A84, so 84 goes in before 0a.
  frame.push_back(static_cast<char>(crc & 0xFF));
  frame.push_back(static_cast<char>(crc >> 8));
  return frame;
}

bool crcChecks(const std::string& frame) {
  // The length test must come first: it keeps size() - 2 from wrapping on shorter input.
  return frame.size() >= 4 && frameOf(hexFromBytes(frame.substr(0, frame.size() - 2))) == frame;
}

std::string bytesFromHex(const std::string& hex) {
  std::string bytes;
  // An odd last digit is dropped: "010" gives the single byte 01.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string hexFromBytes(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Unsigned, since a negative char would index before kDigits.
  for (unsigned char byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}
