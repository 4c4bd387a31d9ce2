/*
 * Turns bytes into hex text and back, and tests whether text is hex. Decoding and both tests share
 * one digit lookup, so they agree on what a digit is. Decoding checks the whole text before
 * converting any of it, so a refused text yields an error and no bytes.
 */
#include "app/hex.h"

#include <cstdio>

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character as a reader can see it in a log line: itself when printable ASCII, else \xNN.
std::string visible(char c) {
  // Through a signed char, a byte such as 0xe9 would be negative and print as \xffffffe9.
  auto byte = static_cast<unsigned char>(c);
  if (byte > 0x20 && byte < 0x7f) return std::string("'") + c + "'";
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
  return escaped;
}

}  // namespace

void appendHex(std::string& out, const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t start = out.size();
  // Grows once, keeping what `out` already held; the loop then fills exactly the new part.
  out.resize(start + 2 * size);
  char* cursor = out.data() + start;
  for (size_t i = 0; i < size; ++i) {
    *cursor++ = kDigits[data[i] >> 4];
    *cursor++ = kDigits[data[i] & 0x0f];
  }
}

std::string hexText(const Bytes& bytes) {
  std::string text;
  appendHex(text, bytes.data(), bytes.size());
  return text;
}

Result<Bytes> decodeHex(std::string_view text) {
  Result<Bytes> result;
  for (size_t i = 0; i < text.size(); ++i) {
    if (digitValue(text[i]) < 0) {
      result.error =
          Error("not a hex digit: " + visible(text[i]) + " at position " + std::to_string(i + 1));
      return result;
    }
  }
  if (text.size() % 2 != 0) {
    result.error = Error("odd number of hex digits (" + std::to_string(text.size()) +
                         "): every byte takes two");
    return result;
  }
  result.value.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    // Both digits passed the check above, so neither is -1: "3f" gives 3 << 4 | 15 = 0x3f.
    result.value.push_back(
        static_cast<uint8_t>(digitValue(text[i]) << 4 | digitValue(text[i + 1])));
  }
  return result;
}

bool isHexDigits(std::string_view text) {
  for (char c : text) {
    if (digitValue(c) < 0) return false;
  }
  return !text.empty();
}

bool isHexWord(std::string_view text) {
  // A bare "0x" keeps its prefix, and the 'x' then fails the digit test.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  return isHexDigits(text);
}
